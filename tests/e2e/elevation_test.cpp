// Elevation through the real sudo: an unprivileged operator runs the built
// program, which runs itself again as root through /usr/bin/sudo.
//
// Everything happens inside a private mount namespace (tests/support/sandbox)
// whose /etc is an overlay, so the operator account and its sudoers rule
// exist only there; the trust directories and /var/lib are overlays too, so
// the root child's install lands in throwaway layers. The operator's process
// is started as root and dropped with setpriv, inside a new session (setsid)
// so that sudo never finds a terminal to ask on and fails fast instead.
//
// What sudo needs inside the namespace (found out on Debian 12, sudo 1.9.13):
//   - a passwd and a group line for the operator, and a shadow line: without
//     one, pam_unix's account check fails ("account validation failure, is
//     your account locked?") even under NOPASSWD. A locked password ("*") is
//     enough, since nothing here authenticates with a password;
//   - for the allowed operator, a drop-in in /etc/sudoers.d (mode 0440) with
//     "NOPASSWD": "sudo -v" then succeeds without asking, because every rule
//     of the user has NOPASSWD (the default "verifypw all");
//   - a host name that does not resolve only makes sudo warn ("unable to
//     resolve host"), it still works;
//   - /run/sudo (sudo's time stamps) lives outside the overlays; it is
//     overlaid as well where it exists, so no record of the operator outlives
//     the test.
// The operator's HOME (for the user-scope fallback) and TMPDIR (where the
// elevation directories appear) are directories of the operator's in the
// sandbox's scratch space; the catalog lies there too, readable by all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/catalog_writer.hpp"
#include "support/cert_builder.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readText;
using test::SandboxResult;
using test::writeText;

constexpr uid_t operatorId = 64201;
constexpr const char* operatorName = "vexa-operator";
constexpr const char* anchorDir = "/usr/local/share/ca-certificates";

json parseReceipt(const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << text;
    return doc;
}

void makeOwnedDirectory(const std::string& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A sandbox with an operator account and, on request, a sudoers rule for it.
class OperatorSandbox {
public:
    struct Setup {
        bool sudoRight = true;
        // Changes made as root inside the namespace after the account exists.
        std::function<void()> prepare{};
    };

    static std::optional<OperatorSandbox> create(const Setup& setup) {
        test::SandboxOptions options{.overlayEtc = true};
        if (fs::is_directory("/run/sudo")) options.overlays.emplace_back("/run/sudo");
        auto box = test::Sandbox::create(std::move(options));
        EXPECT_TRUE(box) << box.error().text();
        if (!box) return std::nullopt;
        OperatorSandbox sandbox(std::move(*box));
        if (!sandbox.prepare(setup)) return std::nullopt;
        return sandbox;
    }

    // Runs the installer as the operator, in a session without a terminal.
    SandboxResult runAsOperator(std::vector<std::string> args, std::string stdinPath = "/dev/null") const {
        std::vector<std::string> argv = {"/usr/bin/setsid",
                                         "-w",
                                         "/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(operatorId),
                                         "--regid=" + std::to_string(operatorId),
                                         "--init-groups",
                                         "--",
                                         VEXA_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return box_.runProgram(
            {.argv = std::move(argv),
             .env = std::vector<std::string>{"HOME=" + home(), "TMPDIR=" + tmp(), "PATH=/usr/bin:/bin", "LANG=C"},
             .stdinPath = std::move(stdinPath),
             .cwd = "/"});
    }

    // The common command line: the test catalog with its pin.
    std::vector<std::string> withCatalog(std::vector<std::string> args) const {
        args.insert(args.end(), {"--catalog", catalogPath_, "--catalog-sha256", pin_});
        return args;
    }

    // Runs a function as root inside the namespace (to stage something).
    void asRoot(const std::function<void()>& body) const {
        const SandboxResult r = box_.run(body);
        EXPECT_TRUE(r.passed()) << r.report();
    }

    // The elevation directories in the operator's TMPDIR.
    std::vector<std::string> elevationDirectories() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp())) found.push_back(entry.path().string());
        return found;
    }
    void clearTmp() const {
        for (const std::string& path : elevationDirectories()) fs::remove_all(path);
    }

    // Managed files that runs wrote into the namespace's anchor directory.
    std::vector<std::string> managedAnchors() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(box_.upperDir(anchorDir))) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("vexa-managed-")) found.push_back(name);
        }
        return found;
    }

    test::Sandbox& box() { return box_; }
    const std::string& scratch() const { return box_.scratch(); }
    std::string home() const { return scratch() + "/home"; }
    std::string tmp() const { return scratch() + "/tmp"; }
    const std::string& catalogPath() const { return catalogPath_; }
    const std::string& pin() const { return pin_; }
    const std::string& rootDigest() const { return rootDigest_; }

private:
    explicit OperatorSandbox(test::Sandbox box) : box_(std::move(box)) {}

    bool prepare(const Setup& setup) {
        makeOwnedDirectory(home(), operatorId, 0700);
        makeOwnedDirectory(tmp(), operatorId, 0700);
        const std::string catalogDir = scratch() + "/catalog";
        makeOwnedDirectory(catalogDir, 0, 0755);

        const test::TestCert root = test::makeRoot({.commonName = "Elevation Test Root"});
        rootDigest_ = test::sha256Hex(root.der);
        const test::WrittenCatalog catalog =
            test::writeCatalog(catalogDir, {.certificates = {{.id = "elevation-root", .der = root.der}}});
        catalogPath_ = catalog.path;
        pin_ = catalog.sha256;
        for (const auto& entry : fs::directory_iterator(catalogDir)) ::chmod(entry.path().c_str(), 0644);

        const bool sudoRight = setup.sudoRight;
        const SandboxResult r = box_.run([&] {
            ASSERT_EQ(::getpwnam(operatorName), nullptr) << "the account already exists on this machine";
            ASSERT_EQ(::getpwuid(operatorId), nullptr) << "the user id is taken on this machine";
            const std::string id = std::to_string(operatorId);
            std::ofstream("/etc/passwd", std::ios::app)
                << operatorName << ":x:" << id << ":" << id << "::" << home() << ":/bin/sh\n";
            std::ofstream("/etc/group", std::ios::app) << operatorName << ":x:" << id << ":\n";
            std::ofstream("/etc/shadow", std::ios::app) << operatorName << ":*:19000:0:99999:7:::\n";
            if (sudoRight) {
                writeText("/etc/sudoers.d/vexa-operator", std::string(operatorName) + " ALL=(root) NOPASSWD: ALL\n",
                          0440);
            }
            if (setup.prepare) setup.prepare();
        });
        EXPECT_TRUE(r.passed()) << r.report();
        return r.passed();
    }

    test::Sandbox box_;
    std::string catalogPath_;
    std::string pin_;
    std::string rootDigest_;
};

#define VEXA_OPERATOR_SANDBOX(name, ...)                   \
    VEXA_REQUIRE_ROOT();                                   \
    auto name##Box = OperatorSandbox::create(__VA_ARGS__); \
    ASSERT_TRUE(name##Box);                                \
    OperatorSandbox& name = *name##Box

void expectMinimalReceipt(const json& receipt, const std::string& error) {
    EXPECT_EQ(receipt.value("schema", ""), "VEXA.CertificateInstallerReceipt.v1");
    EXPECT_EQ(receipt.value("status", ""), "failed");
    EXPECT_EQ(receipt.value("error", ""), error);
    EXPECT_EQ(receipt["store"]["scope"], "");
    EXPECT_EQ(receipt.value("catalog_sha256", "x"), "");
    EXPECT_FALSE(receipt.contains("fallback_reason"));
}

TEST(Elevation, AllowedOperatorInstallsThroughTheElevatedChild) {
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = true});

    const SandboxResult r = op.runAsOperator(op.withCatalog({"install"}));
    ASSERT_EQ(r.exitCode, 0) << r.report();
    const json receipt = parseReceipt(r.out);
    EXPECT_EQ(receipt["store"]["scope"], "system");
    EXPECT_EQ(receipt["status"], "completed");
    EXPECT_EQ(receipt["command"], "install");
    EXPECT_EQ(receipt["catalog_sha256"], op.pin());
    EXPECT_FALSE(receipt.contains("fallback_reason"));
    EXPECT_FALSE(receipt.contains("error"));
    const std::string managed = "vexa-managed-" + op.rootDigest() + ".crt";
    ASSERT_EQ(receipt["actions"].size(), 1u) << r.out;
    EXPECT_EQ(receipt["actions"][0]["location"], std::string(anchorDir) + "/" + managed);

    // The child's own receipt went to standard error; the parent printed the
    // same document, byte for byte, as its one receipt.
    EXPECT_NE(r.err.find(r.out), std::string::npos) << r.report();

    // Written as root into the namespace's anchor directory.
    EXPECT_EQ(op.managedAnchors(), std::vector<std::string>{managed});
    struct stat status {};
    ASSERT_EQ(::stat((op.box().upperDir(anchorDir) + "/" + managed).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);

    EXPECT_TRUE(op.elevationDirectories().empty());
}

TEST(Elevation, RefusedCredentialCheckFallsBackFromAutoAndFailsAtSystem) {
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = false});

    const SandboxResult automatic = op.runAsOperator(op.withCatalog({"install"}));
    EXPECT_EQ(automatic.exitCode, 0) << automatic.report();
    const json fallback = parseReceipt(automatic.out);
    EXPECT_EQ(fallback["store"]["scope"], "user");
    EXPECT_EQ(fallback.value("fallback_reason", ""), "elevation_denied_or_unavailable");
    EXPECT_EQ(fallback["status"], "completed");
    EXPECT_TRUE(fs::exists(op.home() + "/.local/share/vexa-certificate-installer/roots/vexa-managed-" +
                           op.rootDigest() + ".crt"));
    EXPECT_TRUE(op.elevationDirectories().empty());

    const SandboxResult system = op.runAsOperator(op.withCatalog({"install", "--scope", "system"}));
    EXPECT_EQ(system.exitCode, 1) << system.report();
    // sudo's own refusal, then the process failure as the run's error.
    EXPECT_NE(system.err.find("may not run sudo"), std::string::npos) << system.report();
    expectMinimalReceipt(parseReceipt(system.out), "exit status 1");
    EXPECT_TRUE(op.elevationDirectories().empty());
    EXPECT_TRUE(op.managedAnchors().empty());
}

TEST(Elevation, FailedChildKeepsItsDirectoryAndNeverFallsBack) {
    // A group-writable anchor directory: the root child refuses to add to it.
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = true, .prepare = [] { ASSERT_EQ(::chmod(anchorDir, 0775), 0); }});

    const SandboxResult r = op.runAsOperator(op.withCatalog({"install"}));
    EXPECT_EQ(r.exitCode, 1) << r.report();
    const json parent = parseReceipt(r.out);
    EXPECT_EQ(parent["status"], "failed");
    EXPECT_EQ(parent["error"], "ELEVATED_OPERATION_FAILED_NO_FALLBACK");
    EXPECT_FALSE(parent.contains("fallback_reason"));

    const std::vector<std::string> kept = op.elevationDirectories();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::path(kept[0]).filename().string().starts_with("vexa-installer-elevation-")) << kept[0];
    const std::string transport = readText(kept[0] + "/result.json");
    json child = parseReceipt(transport);
    EXPECT_EQ(child["status"], "failed");
    EXPECT_EQ(child["store"]["scope"], "system");
    EXPECT_NE(child.value("error", ""), "");
    EXPECT_NE(r.err.find(transport), std::string::npos) << "the child's receipt belongs on standard error";

    // The parent's receipt is the child's with only the error replaced.
    child["error"] = "ELEVATED_OPERATION_FAILED_NO_FALLBACK";
    EXPECT_EQ(parent, child);
    EXPECT_TRUE(op.managedAnchors().empty());
}

// A stop signal sent to the operator's process alone while the root child
// is inside its change: the operator's process passes it on through sudo,
// the child finishes the change and stops with the interruption code, and
// its receipt comes back as any failed child's does.
TEST(Elevation, AStopSignalReachesTheElevatedChildAndItsReceiptComesBack) {
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = true});
    // The refresh utility, run by the root child, finds the operator's
    // installer among its ancestors and sends it SIGTERM.
    const std::string standIn = op.scratch() + "/update-ca-certificates";
    const std::string id = std::to_string(operatorId);
    std::ofstream(standIn) << "#!/bin/sh\n"
                           << "p=$PPID\n"
                           << "while [ \"$p\" -gt 1 ]; do\n"
                           << "  if [ \"$(awk '/^Uid:/ {print $2}' /proc/$p/status)\" = " << id
                           << " ] && [ \"$(cat /proc/$p/comm)\" = vexa-certificat ]; then kill -TERM $p; exit 0; fi\n"
                           << "  p=$(awk '/^PPid:/ {print $2}' /proc/$p/status)\n"
                           << "done\n"
                           << "exit 9\n";
    ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
    op.box().bind(standIn, "/usr/sbin/update-ca-certificates");

    const SandboxResult r = op.runAsOperator(op.withCatalog({"install"}));
    EXPECT_EQ(r.exitCode, 1) << r.report();
    const json parent = parseReceipt(r.out);
    EXPECT_EQ(parent["status"], "failed");
    EXPECT_EQ(parent["error"], "ELEVATED_OPERATION_FAILED_NO_FALLBACK");
    const std::vector<std::string> kept = op.elevationDirectories();
    ASSERT_EQ(kept.size(), 1u) << r.report();
    const json child = parseReceipt(readText(kept[0] + "/result.json"));
    EXPECT_EQ(child["error"], "OPERATION_INTERRUPTED_BY_SIGNAL: SIGTERM") << r.report();
    // The change in hand was finished: the root is in place and verified.
    ASSERT_EQ(child["actions"].size(), 1u);
    EXPECT_EQ(child["actions"][0]["result"], "verified");
    EXPECT_EQ(op.managedAnchors().size(), 1u);
}

TEST(Elevation, StandardInputMustBeACharacterDevice) {
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = true});

    // A regular file: no terminal to ask on.
    const SandboxResult system = op.runAsOperator(op.withCatalog({"install", "--scope", "system"}), op.catalogPath());
    EXPECT_EQ(system.exitCode, 1) << system.report();
    expectMinimalReceipt(parseReceipt(system.out), "NO_INTERACTIVE_TERMINAL");

    const SandboxResult automatic = op.runAsOperator(op.withCatalog({"install"}), op.catalogPath());
    EXPECT_EQ(automatic.exitCode, 0) << automatic.report();
    const json fallback = parseReceipt(automatic.out);
    EXPECT_EQ(fallback["store"]["scope"], "user");
    EXPECT_EQ(fallback.value("fallback_reason", ""), "interactive_elevation_unavailable");
    EXPECT_TRUE(op.elevationDirectories().empty());
    EXPECT_TRUE(op.managedAnchors().empty());

    // The null device is a character device: the run goes on to sudo.
    const SandboxResult null = op.runAsOperator(op.withCatalog({"install", "--scope", "system"}), "/dev/null");
    EXPECT_EQ(null.exitCode, 0) << null.report();
    EXPECT_EQ(parseReceipt(null.out)["store"]["scope"], "system");
}

TEST(Elevation, UntrustworthyOrMissingSudo) {
    VEXA_REQUIRE_ROOT();
    struct Case {
        const char* name;
        bool writableCopy;  // else hidden (no longer a regular file)
        const char* scope;
        std::string error;        // empty: the run falls back
        std::string fallbackReason;
    };
    const Case cases[] = {
        // Writable by the group: never a fallback, even from auto.
        {"group-writable, auto", true, "auto", "NATIVE_UTILITY_WRITABLE_BY_OTHERS", ""},
        {"group-writable, system", true, "system", "NATIVE_UTILITY_WRITABLE_BY_OTHERS", ""},
        {"missing, auto", false, "auto", "", "elevation_unavailable"},
        {"missing, system", false, "system", "NATIVE_UTILITY_UNAVAILABLE: /usr/bin/sudo", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opBox = OperatorSandbox::create({.sudoRight = true});
        ASSERT_TRUE(opBox);
        OperatorSandbox& op = *opBox;
        if (c.writableCopy) {
            const std::string copy = op.scratch() + "/sudo";
            fs::copy_file("/usr/bin/sudo", copy);
            ASSERT_EQ(::chmod(copy.c_str(), 04775), 0);
            op.box().bind(copy, "/usr/bin/sudo");
        } else {
            op.box().hide("/usr/bin/sudo");
        }

        const SandboxResult r = op.runAsOperator(op.withCatalog({"install", "--scope", c.scope}));
        const json receipt = parseReceipt(r.out);
        if (c.error.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.report();
            EXPECT_EQ(receipt["store"]["scope"], "user");
            EXPECT_EQ(receipt.value("fallback_reason", ""), c.fallbackReason);
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.report();
            expectMinimalReceipt(receipt, c.error);
        }
        EXPECT_TRUE(op.elevationDirectories().empty());
        EXPECT_TRUE(op.managedAnchors().empty());
    }
}

TEST(Elevation, NoElevateNeverAsks) {
    // sudo would succeed here: only the option keeps the run from it.
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = true});

    const SandboxResult system = op.runAsOperator(op.withCatalog({"install", "--scope", "system", "--no-elevate"}));
    EXPECT_EQ(system.exitCode, 1) << system.report();
    expectMinimalReceipt(parseReceipt(system.out), "SYSTEM_SCOPE_REQUIRES_ELEVATION");

    const SandboxResult automatic = op.runAsOperator(op.withCatalog({"install", "--no-elevate"}));
    EXPECT_EQ(automatic.exitCode, 0) << automatic.report();
    const json fallback = parseReceipt(automatic.out);
    EXPECT_EQ(fallback["store"]["scope"], "user");
    EXPECT_EQ(fallback.value("fallback_reason", ""), "elevation_disabled_by_user");
    EXPECT_EQ(fallback["status"], "completed");

    EXPECT_TRUE(op.elevationDirectories().empty());
    EXPECT_TRUE(op.managedAnchors().empty());
    EXPECT_TRUE(system.err.empty()) << system.report();
}

TEST(Elevation, ElevatedChildMarkerByHandGivesNoElevationAndNoFallback) {
    VEXA_OPERATOR_SANDBOX(op, {.sudoRight = true});

    const SandboxResult r = op.runAsOperator(op.withCatalog({"install", "--elevated-child"}));
    // The run goes on at the system scope with the operator's own rights,
    // which cannot change the system store.
    EXPECT_EQ(r.exitCode, 1) << r.report();
    const json receipt = parseReceipt(r.out);
    EXPECT_EQ(receipt["status"], "failed");
    EXPECT_NE(receipt.value("error", ""), "");
    EXPECT_FALSE(receipt.contains("fallback_reason"));
    EXPECT_EQ(receipt["store"]["scope"], "system");
    EXPECT_TRUE(op.elevationDirectories().empty());
    EXPECT_TRUE(op.managedAnchors().empty());
    EXPECT_FALSE(fs::exists(op.home() + "/.local"));
}

// The elevated child's side of the protocol, played by a stand-in for sudo
// (a root-owned script bound over /usr/bin/sudo, run with the operator's
// rights). It records how it was called, writes what the test put into
// scratch/child (a file, a link or nothing) as the transport receipt, and
// exits with the status in scratch/child/exit.
class FakeSudo {
public:
    explicit FakeSudo(OperatorSandbox& op) : op_(op) {
        log_ = op.scratch() + "/log";
        child_ = op.scratch() + "/child";
        makeOwnedDirectory(log_, operatorId, 0755);
        makeOwnedDirectory(child_, 0, 0755);
        const std::string script = op.scratch() + "/fake-sudo";
        writeText(script,
                  "#!/bin/sh\n"
                  "if [ \"$1\" = -v ]; then echo v >> " +
                      log_ +
                      "/validations; exit 0; fi\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                      log_ +
                      "/args\n"
                      "tr '\\0' '\\n' < /proc/$$/environ > " +
                      log_ +
                      "/env\n"
                      "pwd > " +
                      log_ +
                      "/cwd\n"
                      "transport=; prev=\n"
                      "for a in \"$@\"; do [ \"$prev\" = --transport-receipt ] && transport=$a; prev=$a; done\n"
                      "echo fake-child-stdout\n"
                      "case $(cat " +
                      child_ +
                      "/mode) in\n"
                      "  file) cp " +
                      child_ +
                      "/receipt \"$transport\" ;;\n"
                      "  link) ln -s " +
                      child_ +
                      "/receipt \"$transport\" ;;\n"
                      "esac\n"
                      "exit $(cat " +
                      child_ + "/exit)\n",
                  0755);
        op.box().bind(script, "/usr/bin/sudo");
    }

    // What the next child does: mode "file", "link" or "none".
    void plays(const std::string& mode, const std::string& receipt, int exitStatus) const {
        writeText(child_ + "/mode", mode + "\n", 0644);
        writeText(child_ + "/receipt", receipt, 0644);
        writeText(child_ + "/exit", std::to_string(exitStatus) + "\n", 0644);
        std::error_code ignored;
        for (const char* name : {"validations", "args", "env", "cwd"}) fs::remove(log_ + "/" + name, ignored);
        op_.clearTmp();
    }

    std::string log(const char* name) const { return readText(log_ + "/" + name); }

private:
    OperatorSandbox& op_;
    std::string log_;
    std::string child_;
};

// A receipt as the child writes it.
std::string childReceiptText(const std::string& schema, const std::string& scope, const std::string& status,
                             const std::string& pin, const std::string& extraMember = "") {
    return "{\n"
           "  \"schema\": \"" +
           schema +
           "\",\n"
           "  \"installer_version\": \"2026.10.13.3\",\n"
           "  \"observed_at\": \"2026-10-13T08:09:10.5Z\",\n"
           "  \"command\": \"install\",\n"
           "  \"profile\": \"standard\",\n"
           "  \"catalog_sha256\": \"" +
           pin +
           "\",\n"
           "  \"catalog_authority\": \"sha256_pin\",\n"
           "  \"store\": {\n"
           "    \"platform\": \"linux\",\n"
           "    \"scope\": \"" +
           scope +
           "\",\n"
           "    \"backend\": \"debian_update_ca_certificates\",\n"
           "    \"trust_coverage\": \"coverage\",\n"
           "    \"algorithm_support\": \"support\"\n"
           "  },\n"
           "  \"status\": \"" +
           status +
           "\",\n"
           "  \"dry_run\": false,\n"
           "  \"actions\": [],\n"
           "  \"certificates\": [],\n"
           "  \"unrecognized_legacy_ca_candidates\": [],\n"
           "  \"unrelated_entries_preserved\": true" +
           extraMember +
           "\n"
           "}\n";
}

TEST(ElevationProtocol, CompletedChildIsTakenOverAndItsDirectoryRemoved) {
    VEXA_OPERATOR_SANDBOX(op, {});
    FakeSudo sudo(op);
    const std::string completed =
        childReceiptText("VEXA.CertificateInstallerReceipt.v1", "system", "completed", op.pin());
    sudo.plays("file", completed, 0);

    const SandboxResult r = op.runAsOperator(op.withCatalog({"install", "--profile", "standard"}));
    EXPECT_EQ(r.exitCode, 0) << r.report();
    EXPECT_EQ(r.out, completed);
    EXPECT_TRUE(op.elevationDirectories().empty());

    // The child's standard output reached the operator on standard error only.
    EXPECT_NE(r.err.find("fake-child-stdout"), std::string::npos) << r.report();
    EXPECT_EQ(r.out.find("fake-child-stdout"), std::string::npos);

    // Credentials first, then the child: its exact command line, with a fixed
    // environment and working directory.
    EXPECT_EQ(sudo.log("validations"), "v\n");
    std::istringstream lines(sudo.log("args"));
    std::vector<std::string> args;
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 15u) << sudo.log("args");
    const std::string transport = args[12];
    EXPECT_TRUE(transport.starts_with(op.tmp() + "/vexa-installer-elevation-")) << transport;
    EXPECT_TRUE(transport.ends_with("/result.json")) << transport;
    EXPECT_EQ(args, (std::vector<std::string>{"-n", "--", fs::canonical(VEXA_BINARY).string(), "install", "--catalog",
                                              op.catalogPath(), "--profile", "standard", "--scope", "system",
                                              "--elevated-child", "--transport-receipt", transport, "--catalog-sha256",
                                              op.pin()}));
    EXPECT_EQ(sudo.log("env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\nTERM=xterm\n");
    EXPECT_EQ(sudo.log("cwd"), "/\n");
}

TEST(ElevationProtocol, UnusableResultsKeepTheDirectoryAndNeverFallBack) {
    VEXA_OPERATOR_SANDBOX(op, {});
    FakeSudo sudo(op);
    const std::string schema = "VEXA.CertificateInstallerReceipt.v1";
    const std::string pin = op.pin();

    enum class Printed { minimal, child };
    struct Case {
        const char* name;
        std::string mode;
        std::string receipt;
        int exitStatus;
        std::string error;  // "transport": the missing-result error with the path
        Printed printed;
    };
    const Case cases[] = {
        {"nothing written", "none", "", 1, "transport", Printed::minimal},
        {"a link instead of a file", "link", childReceiptText(schema, "system", "completed", pin), 0, "transport",
         Printed::minimal},
        {"empty schema", "file", childReceiptText("", "system", "completed", pin), 0, "ELEVATED_RESULT_INVALID",
         Printed::minimal},
        {"other schema", "file", childReceiptText("VEXA.Other.v1", "system", "completed", pin), 0,
         "ELEVATED_RESULT_INVALID", Printed::child},
        {"user scope", "file", childReceiptText(schema, "user", "completed", pin), 0, "ELEVATED_RESULT_INVALID",
         Printed::child},
        {"completed but exit status 1", "file", childReceiptText(schema, "system", "completed", pin), 1,
         "ELEVATED_OPERATION_FAILED_NO_FALLBACK", Printed::child},
        {"planned", "file", childReceiptText(schema, "system", "planned", pin), 0,
         "ELEVATED_OPERATION_FAILED_NO_FALLBACK", Printed::child},
        {"unknown member", "file", childReceiptText(schema, "system", "completed", pin, ",\n  \"surprise\": 1"), 0,
         "json: unknown field \"surprise\"", Printed::child},
        {"not JSON", "file", "completed\n", 0, "", Printed::minimal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sudo.plays(c.mode, c.receipt, c.exitStatus);
        const SandboxResult r = op.runAsOperator(op.withCatalog({"install"}));
        EXPECT_EQ(r.exitCode, 1) << r.report();

        const std::vector<std::string> kept = op.elevationDirectories();
        ASSERT_EQ(kept.size(), 1u) << r.report();
        const std::string transport = kept[0] + "/result.json";
        EXPECT_EQ(fs::exists(fs::symlink_status(transport)), c.mode != "none");

        const json receipt = parseReceipt(r.out);
        const std::string error =
            c.error == "transport" ? "ELEVATED_RESULT_MISSING_NO_REPLAY: transport=" + transport : c.error;
        if (!error.empty()) {
            EXPECT_EQ(receipt.value("error", ""), error);
        }
        if (c.printed == Printed::minimal) {
            if (error.empty()) {
                EXPECT_NE(receipt.value("error", ""), "");
                EXPECT_EQ(receipt.value("status", ""), "failed");
                EXPECT_EQ(receipt["store"]["scope"], "");
            } else {
                expectMinimalReceipt(receipt, error);
            }
            EXPECT_EQ(receipt["command"], "install");
        } else {
            json expected = parseReceipt(c.receipt);
            expected.erase("surprise");
            expected["status"] = "failed";
            expected["error"] = error;
            EXPECT_EQ(receipt, expected);
        }
    }
}

}  // namespace
}  // namespace vexa
