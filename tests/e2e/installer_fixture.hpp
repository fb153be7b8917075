// Shared pieces of the whole-program tests that install and clean up: two
// catalogs over one chain (the first installs it, the second retires it),
// running the built program and reading its receipt and files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/pem.hpp"
#include "support/catalog_writer.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"

namespace vexa::test {

// Every entry of a directory by name, with the content of the file it names.
inline std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir, ec)) {
        entries[entry.path().filename()] = readText(entry.path());
    }
    return entries;
}

// Everything below a directory, links not followed: each path (relative to
// the directory) with its kind, its permission bits and its content, or a
// link's target. Two equal trees mean nothing in them was written.
inline std::map<std::string, std::string> treeOf(const std::string& dir) {
    namespace sfs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(dir, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
        const sfs::path& path = it->path();
        const sfs::file_type type = it->symlink_status().type();
        std::string seen = std::to_string(static_cast<int>(type)) + " " + std::to_string(modeOf(path)) + " ";
        if (type == sfs::file_type::symlink) {
            seen += "-> " + sfs::read_symlink(path).string();
        } else if (type == sfs::file_type::regular) {
            seen += readText(path);
        }
        tree[path.lexically_relative(dir).string()] = seen;
    }
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
    return tree;
}

// The DER of every "CERTIFICATE" block of a PEM text.
inline std::set<Bytes> certificatesIn(const std::string& pem) {
    std::set<Bytes> found;
    ByteView rest = asBytes(pem);
    while (auto block = decodePem(rest)) {
        if (block->Block.Type == "CERTIFICATE") found.insert(block->Block.Data);
        rest = block->Rest;
    }
    return found;
}

// A root with an intermediate under it. The first catalog has both active;
// the second retires both (cleanup allowed; the root listed first) and
// brings a new active root, so that its profile still selects something.
struct ChainCatalogs {
    TestCert root = makeRoot({.commonName = "Installer Test Root", .keySlot = 11});
    TestCert issuing = issue({.commonName = "Installer Test Issuing", .keySlot = 12}, root);
    TestCert successor = makeRoot({.commonName = "Installer Test Root 2", .keySlot = 13});
    std::string rootDigest = sha256Hex(root.der);
    std::string issuingDigest = sha256Hex(issuing.der);
    std::string successorDigest = sha256Hex(successor.der);

    CatalogDoc active() const {
        return {.certificates = {
                    {.id = "test-root", .der = root.der},
                    {.id = "test-issuing", .der = issuing.der, .role = "intermediate", .issuerId = "test-root"}}};
    }
    CatalogDoc retiring() const {
        return {.version = 2,
                .certificates = {{.id = "test-root", .der = root.der, .lifecycle = "retired", .cleanupAllowed = true},
                                 {.id = "test-issuing",
                                  .der = issuing.der,
                                  .role = "intermediate",
                                  .issuerId = "test-root",
                                  .lifecycle = "retired",
                                  .cleanupAllowed = true},
                                 {.id = "test-root-2", .der = successor.der}}};
    }
};

inline nlohmann::json parseReceipt(const std::string& out) {
    nlohmann::json receipt = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(receipt.is_discarded()) << out;
    return receipt;
}

// "id/action/result" of every action of a receipt, in its order.
inline std::vector<std::string> actionsOf(const nlohmann::json& receipt) {
    std::vector<std::string> list;
    if (!receipt.contains("actions") || !receipt["actions"].is_array()) return list;
    for (const auto& a : receipt["actions"]) {
        list.push_back(a.value("id", "") + "/" + a.value("action", "") + "/" + a.value("result", ""));
    }
    return list;
}

// The ledger file's entries: key -> state.
inline std::map<std::string, std::string> ledgerStates(const std::string& path) {
    std::map<std::string, std::string> states;
    const nlohmann::json ledger = nlohmann::json::parse(readText(path), nullptr, false);
    if (ledger.is_discarded() || !ledger.contains("entries")) return states;
    for (const auto& [key, entry] : ledger["entries"].items()) states[key] = entry.value("state", "");
    return states;
}

}  // namespace vexa::test
