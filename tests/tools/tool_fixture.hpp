// Shared pieces of the tests of vexa-certificate-catalog: running it and the
// installer, and writing manifests over certificates built for the test.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/pem.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vexa::test {

inline ProgramResult runTool(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), VEXA_CATALOG_TOOL);
    auto r = runProgram(args, std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin"}, "/dev/null", cwd);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : ProgramResult{};
}

// The installer at user scope, with HOME in `home`.
inline ProgramResult runInstaller(std::vector<std::string> args, const std::string& home) {
    args.insert(args.begin(), VEXA_BINARY);
    args.insert(args.end(), {"--scope", "user"});
    auto r = runProgram(args, std::vector<std::string>{"HOME=" + home, "LANG=C"});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : ProgramResult{};
}

inline nlohmann::json parseJson(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

// The last line of a program's output, without the line feed.
inline std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// A root, an intermediate under it, and a manifest naming both (the
// intermediate first, the root's file as PEM, the intermediate's as DER).
struct PublisherFixture {
    TempDir dir;
    TestCert root = makeRoot({.commonName = "Tool Test Root", .keySlot = 31});
    TestCert issuing = issue({.commonName = "Tool Test Issuing", .keySlot = 32}, root);

    PublisherFixture() {
        writeText(dir / "root.pem", encodeCertificatePem(root.der));
        writeFile(dir / "issuing.der", issuing.der);
    }

    nlohmann::ordered_json manifest() const {
        return {{"schema", "VEXA.CertificateCatalogManifest.v1"},
                {"catalog_id", "tool-test"},
                {"version", 1},
                {"expires_at", "2090-01-01T00:00:00Z"},
                {"certificates",
                 {{{"id", "tool-issuing"},
                   {"source", "issuing.der"},
                   {"role", "intermediate"},
                   {"issuer_id", "tool-root"},
                   {"profiles", {"standard"}},
                   {"lifecycle", "active"}},
                  {{"id", "tool-root"},
                   {"source", "root.pem"},
                   {"role", "root"},
                   {"profiles", {"standard"}},
                   {"lifecycle", "active"}}}}};
    }

    std::string writeManifest(const nlohmann::ordered_json& doc,
                              const std::string& name = "catalog-manifest.json") const {
        writeText(dir / name, doc.dump(2));
        return dir / name;
    }
};

}  // namespace vexa::test
