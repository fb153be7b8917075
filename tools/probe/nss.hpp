// NSS databases (cert9.db), read in process through libnss3 and never in
// place: the database file is copied through the bounded reader, under
// SQLite's own shared lock, into a private directory, and NSS opens the copy
// read-only without the database's module list. Modules named there are
// reported by name; only the two known root modules are loaded, and only
// from the system's own fixed paths, so no library a database names is ever
// run.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "fs/fs.hpp"
#include "probe/reading.hpp"

namespace vexa::probe {

inline constexpr std::string_view nssBuiltinRoots = "libnssckbi.so";
inline constexpr std::string_view p11kitTrustModule = "p11-kit-trust.so";
inline constexpr std::int64_t nssDatabaseBound = 33554432;
inline constexpr std::int64_t nssModuleListBound = 65536;

struct NssReading : Reading {
    // The base name of the root module the database's pkcs11.txt loads
    // (libnssckbi.so, p11-kit-trust.so, or another as written); empty when
    // it loads none.
    std::string rootModule;
};

// PKCS #11 3.2's trust objects, which newer NSS releases (Firefox ESR 153's own 3.125) write in
// place of its own CKO_NSS_TRUST records: the class, the attributes that
// name the certificate, the server-authentication trust and its values.
inline constexpr unsigned long ckoTrust = 0x0B;
inline constexpr unsigned long ckaIssuer = 0x81;
inline constexpr unsigned long ckaSerialNumber = 0x82;
inline constexpr unsigned long ckaPkcsTrustServerAuth = 0x62C;
inline constexpr unsigned long cktTrustAnchor = 2;
inline constexpr unsigned long cktNotTrusted = 3;

inline std::string hexAttribute(unsigned long type) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[type & 0xFU]);
        type >>= 4U;
    } while (type != 0);
    return text;
}

// The server-authentication trust of every PKCS #11 trust object in the
// SQLite file `certDb` (a private copy of cert9.db), keyed by the DER of the
// issuer name, a NUL and the DER of the serial number (as a trust object
// names its certificate). A database without such objects gives none.
Result<std::map<std::string, unsigned long>> pkcsServerAuthTrust(const std::string& certDb);

// The root module named by a pkcs11.txt text.
std::string rootModuleOf(std::string_view text);

// The "parameters=" text of the pkcs11.txt entry that loads the module
// `baseName`; empty when it has none.
std::string moduleParametersOf(std::string_view text, std::string_view baseName);

// Whether p11-kit trust module parameters name only the installer's managed
// files in `managedAnchors` ("paths=" and a ':'-separated list of
// <managedAnchors>/vexa-managed-<SHA-256>.crt), as vexa-certificate-follow
// writes them: the probe loads the module with those and no others.
bool followsManagedFilesOnly(std::string_view parameters, std::string_view managedAnchors);

// Where this system keeps a known root module (base name), links followed;
// empty when it has none.
std::string systemModulePath(std::string_view baseName);

// Whether a root module follows the system trust store: p11-kit's trust
// module, also where the system's libnssckbi.so is p11-kit's (Red Hat).
bool moduleFollowsSystem(std::string_view baseName);

// Reads the database in `dir`. `impliedModule` is the root module the
// database's program loads by itself when pkcs11.txt names none (Firefox
// loads libnssckbi.so); empty for none.
// `addedModule` is a root module the program loads besides (a browser
// policy's p11-kit); with `withModule` false no root module is loaded at all
// (what the database itself holds). A p11-kit trust module that the database
// gives parameters is loaded with them when they name only managed files in
// `managedAnchors`; with any other parameters it is not loaded, and what the
// database does not hold as an anchor is unknown.
NssReading readNssDatabase(const fs::Dir& dir, AskedList asked, std::string_view impliedModule = {},
                           std::string_view addedModule = {}, bool withModule = true,
                           std::string_view managedAnchors = {});

}  // namespace vexa::probe
