// What one consumer store says about the catalog's certificates: the shape
// every reader of the probe returns, whatever it reads (a keystore, an NSS
// database, a bundle, libcrypto's default locations).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/bytes.hpp"

namespace vexa::probe {

// One certificate the probe asks about: its SHA-256 digest text and DER.
struct Asked {
    std::string SHA256;
    Bytes DER;
};

// How a store holds one certificate: not at all, as a certificate without
// trust of its own (chain material), or as a trust anchor.
enum class Holding : std::uint8_t { absent, held, anchor };

// Whether the store could be read.
enum class StoreState : std::uint8_t {
    read,        // read whole; `holdings` is complete
    in_use,      // another process holds it locked; not read
    unreadable,  // missing parts, damaged or refused; `cause` says why
};

struct Reading {
    StoreState state = StoreState::read;
    std::string cause;  // why the store is in_use or unreadable
    // By SHA-256 digest text; a certificate not named here is absent.
    std::map<std::string, Holding, std::less<>> holdings;
    // By SHA-256: the name the store gives the certificate (a keystore alias,
    // a nickname), where it has one; shown in remedies, never matched.
    std::map<std::string, std::string, std::less<>> names;
    // By SHA-256: why the store's files cannot tell whether its program
    // trusts the certificate (a running browser, a module never loaded);
    // shown as "unknown" unless the store holds it as an anchor.
    std::map<std::string, std::string, std::less<>> unknown;

    Holding holding(const std::string& sha256) const {
        const auto it = holdings.find(sha256);
        return it == holdings.end() ? Holding::absent : it->second;
    }
    static Reading failed(StoreState state, std::string cause) {
        Reading r;
        r.state = state;
        r.cause = std::move(cause);
        return r;
    }
};

using AskedList = std::span<const Asked>;

}  // namespace vexa::probe
