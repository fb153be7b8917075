// NSS databases (cert9.db), read in process through libnss3 and never in
// place: the database file is copied through the bounded reader, under
// SQLite's own shared lock, into a private directory, and NSS opens the copy
// read-only without the database's module list. Modules named there are
// reported by name; only the two known root modules are loaded, and only
// from the system's own fixed paths, so no library a database names is ever
// run.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

// The root module named by a pkcs11.txt text.
std::string rootModuleOf(std::string_view text);

// Where this system keeps a known root module (base name), links followed;
// empty when it has none.
std::string systemModulePath(std::string_view baseName);

// Whether a root module follows the system trust store: p11-kit's trust
// module, also where the system's libnssckbi.so is p11-kit's (Red Hat).
bool moduleFollowsSystem(std::string_view baseName);

// Reads the database in `dir`. `impliedModule` is the root module the
// database's program loads by itself when pkcs11.txt names none (Firefox
// loads libnssckbi.so); empty for none.
NssReading readNssDatabase(const fs::Dir& dir, AskedList asked, std::string_view impliedModule = {});

}  // namespace vexa::probe
