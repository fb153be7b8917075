// What a run leaves behind when it stops part-way.
//
// Crashes: the built program is killed (SIGKILL) right before each system
// call of an install and of a cleanup of two certificates (a root and the
// intermediate under it) that changes what is on disk: a directory made, a
// file created, linked, renamed or removed, a named file written. strace
// stops it there (inject=<call>:signal=KILL:when=N on the N-th call, counted
// on a reference run). A kill before a flush leaves what the kill before the
// next change leaves, since a killed process loses nothing that the kernel
// already holds. Failed writes: each write, flush, link and rename of an
// install is made to fail (ENOSPC, or EIO for a flush) in the same way.
//
// After every stop the files must tell one consistent story: the ledger is
// absent or strictly readable, every managed file holds its one certificate
// or does not exist, no temporary file is left, the ledger claims nothing
// that the store does not show, "status" reports what the files and the
// ledger say, a lock left behind stops the next mutating run, and once the
// operator has removed it an uncertain ledger entry stops it too; with
// nothing uncertain the next run finishes the job.
//
// At system scope a stand-in update-ca-certificates kills the installer
// during each refresh; further stand-ins fail, change the store, or never
// exit (the installer's own time limit ends it, shortened for the test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/main.hpp"
#include "installer_fixture.hpp"
#include "state/ledger.hpp"
#include "store/linux_store.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

constexpr const char* straceBinary = "/usr/bin/strace";
constexpr const char* lockedCode = "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL";
constexpr const char* uncertainCode = "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY";
constexpr const char* tempPrefix = ".vexa-write-";
// Why the tests that inject faults from the program's first call skip in the
// sanitizer build: its runtime makes its own system calls before the program
// (it reads /proc), and LeakSanitizer cannot run under ptrace.
constexpr const char* sanitizerStartsFirst =
    "the sanitizer runtime makes its own system calls at start (it reads /proc before the program runs) and "
    "cannot run under ptrace; the plain build runs this test";

// ---- Reference runs --------------------------------------------------------

// One system call of a reference run, named after the file it works on as
// that file is finally called (a temporary file by its rename target).
struct Step {
    std::string call;           // "rename"
    int nth = 0;                // the how-many-th call of `call` in the run, from 1
    std::string file;           // the file's final path
    int version = 0;            // the how-many-th file of that final path, from 1
    bool changesDisk = false;   // a kill right before it leaves a state of its own
    bool canFail = false;       // a write, flush, link or rename of a file
    std::string label;          // for messages: "rename#3 managed.json (version 2)"
};

// The quoted arguments of an strace line, unescaped only as far as the
// paths here need (none holds a quote or a backslash). A relative name that
// follows a directory descriptor ("5</dir>, \"name\"", as the *at calls
// have it) is given as the path it names.
std::vector<std::string> quoted(const std::string& args) {
    std::vector<std::string> out;
    for (std::size_t at = args.find('"'); at != std::string::npos;) {
        const std::size_t end = args.find('"', at + 1);
        if (end == std::string::npos) break;
        std::string path = args.substr(at + 1, end - at - 1);
        const std::string before = args.substr(0, at);
        if (!path.starts_with("/") && before.ends_with(">, ")) {
            const std::size_t open = before.rfind('<');
            const std::string dir = before.substr(open + 1, before.size() - 3 - open - 1);
            path = path == "." ? dir : dir + "/" + path;
        }
        out.push_back(std::move(path));
        at = args.find('"', end + 1);
    }
    return out;
}

// "3</some/path>" at the start of the arguments: the descriptor.
std::optional<int> leadingFd(const std::string& args) {
    std::size_t digits = 0;
    while (digits < args.size() && std::isdigit(static_cast<unsigned char>(args[digits])) != 0) ++digits;
    if (digits == 0 || digits >= args.size() || args[digits] != '<') return std::nullopt;
    return std::stoi(args.substr(0, digits));
}

// The path inside "<...>" right after a leading descriptor.
std::string leadingFdPath(const std::string& args) {
    const std::size_t open = args.find('<');
    const std::size_t close = args.find('>', open);
    return open == std::string::npos || close == std::string::npos ? "" : args.substr(open + 1, close - open - 1);
}

// Reads an strace -y log of the calls in `tracedCalls` into steps. Files are
// followed from their creation (an unnamed file by its descriptor) through
// links and renames, so each step carries the name its file ends up with.
std::vector<Step> readTrace(const std::string& log) {
    std::vector<Step> steps;
    std::vector<int> fileOfStep;           // index into finalName, or -1
    std::vector<std::string> finalName;    // per file
    std::map<int, int> fileOfFd;
    std::map<std::string, int> fileOfPath;
    std::map<std::string, int> calls;

    const auto fileFor = [&](const std::string& path) {
        if (auto found = fileOfPath.find(path); found != fileOfPath.end()) return found->second;
        finalName.push_back(path);
        return fileOfPath[path] = static_cast<int>(finalName.size()) - 1;
    };

    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t paren = line.find('(');
        const std::size_t result = line.rfind(") = ");
        if (paren == std::string::npos || result == std::string::npos || line.starts_with("+++") ||
            line.starts_with("---")) {
            continue;
        }
        Step step;
        step.call = line.substr(0, paren);
        step.nth = ++calls[step.call];
        const std::string args = line.substr(paren + 1, result - paren - 1);
        const std::string ret = line.substr(result + 4);
        const bool ok = !ret.starts_with("-1");
        const std::vector<std::string> paths = quoted(args);
        int file = -1;

        if (step.call == "openat" && paths.size() == 1 && ok) {
            const bool created = args.find("O_CREAT") != std::string::npos;
            const bool unnamed = args.find("O_TMPFILE") != std::string::npos;
            const int fd = std::stoi(ret);
            fileOfFd.erase(fd);
            if (created || unnamed) {
                if (unnamed) {
                    finalName.push_back(paths[0] + "/(unnamed)");
                    file = static_cast<int>(finalName.size()) - 1;
                } else {
                    file = fileFor(paths[0]);
                    step.changesDisk = true;
                }
                fileOfFd[fd] = file;
            }
        } else if ((step.call == "write" || step.call == "fsync" || step.call == "fchmod") && leadingFd(args)) {
            const std::string path = leadingFdPath(args);
            if (path.starts_with("/") && !path.starts_with("/dev/")) {
                const auto found = fileOfFd.find(*leadingFd(args));
                file = found != fileOfFd.end() ? found->second : fileFor(path);
                const bool named = args.find(">(deleted)") == std::string::npos;
                step.changesDisk = step.call != "fsync" && named;
                step.canFail = step.call != "fchmod";
            }
        } else if ((step.call == "linkat" || step.call == "link") && paths.size() == 2) {
            const std::string proc = "/proc/self/fd/";
            file = paths[0].starts_with(proc) ? fileOfFd[std::stoi(paths[0].substr(proc.size()))] : fileFor(paths[0]);
            if (ok) {
                finalName[static_cast<std::size_t>(file)] = paths[1];
                fileOfPath[paths[1]] = file;
            }
            step.changesDisk = step.canFail = true;
        } else if (step.call.starts_with("rename") && paths.size() == 2) {
            file = fileFor(paths[0]);
            if (ok) {
                finalName[static_cast<std::size_t>(file)] = paths[1];
                fileOfPath.erase(paths[0]);
                fileOfPath[paths[1]] = file;
            }
            step.changesDisk = step.canFail = true;
        } else if ((step.call.starts_with("unlink") || step.call.starts_with("mkdir")) && !paths.empty()) {
            file = fileFor(paths[0]);
            if (step.call.starts_with("unlink")) fileOfPath.erase(paths[0]);
            step.changesDisk = ok;
        }
        steps.push_back(step);
        fileOfStep.push_back(file);
    }

    // Number the files that end up under the same name, in order of creation.
    std::map<std::string, int> versions;
    std::map<int, int> versionOfFile;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const int file = fileOfStep[i];
        if (file < 0) continue;
        const std::string& name = finalName[static_cast<std::size_t>(file)];
        if (!versionOfFile.contains(file)) versionOfFile[file] = ++versions[name];
        steps[i].file = name;
        steps[i].version = versionOfFile[file];
    }
    return steps;
}

// ---- The user-scope world ---------------------------------------------------

// What the files say after a stop.
struct World {
    bool locked = false;
    bool ledgerFile = false;
    std::map<std::string, std::string> states;  // ledger key -> state
    std::set<std::string> present;              // keys whose managed file exists
    std::vector<std::string> temps;             // leftover temporary files

    bool anyPrepared() const {
        return std::ranges::any_of(
            states, [](const auto& s) { return s.second == "add_prepared" || s.second == "remove_prepared"; });
    }
    std::string summary() const {
        const auto role = [](const std::string& key) { return key.substr(0, key.find(':')); };
        std::string text = locked ? "lock held" : "no lock";
        text += "; ledger:";
        if (!ledgerFile) text += " absent";
        for (const auto& [key, state] : states) text += " " + role(key) + "=" + state;
        text += "; files:";
        if (present.empty()) text += " none";
        for (const std::string& key : present) text += " " + role(key);
        if (!temps.empty()) text += "; a complete temporary file";
        return text;
    }
};

class UserCrash : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(straceBinary))
            GTEST_SKIP() << "needs strace to stop the program at a system call (scripts/setup.sh)";
    }

    test::TempDir home;
    test::TempDir firstDir;
    test::TempDir secondDir;
    test::TempDir saved;
    test::ChainCatalogs chain;
    test::WrittenCatalog first = test::writeCatalog(firstDir.path(), chain.active());
    test::WrittenCatalog second = test::writeCatalog(secondDir.path(), chain.retiring());
    const std::string state = home.path() + "/.local/share/vexa-certificate-installer";
    const std::string rootKey = "root:" + chain.rootDigest;
    const std::string issuingKey = "intermediate:" + chain.issuingDigest;

    struct ManagedFile {
        std::string key;
        std::string file;
        std::string pem;
    };
    std::vector<ManagedFile> managed() const {
        return {
            {rootKey, state + "/roots/vexa-managed-" + chain.rootDigest + ".crt", encodeCertificatePem(chain.root.der)},
            {issuingKey, state + "/chain/vexa-managed-" + chain.issuingDigest + ".crt",
             encodeCertificatePem(chain.issuing.der)}};
    }

    std::vector<std::string> argv(const std::string& command) const {
        const test::WrittenCatalog& catalog = command == "cleanup" ? second : first;
        return {VEXA_BINARY, command, "--catalog", catalog.path, "--catalog-sha256", catalog.sha256, "--scope", "user"};
    }
    // Leak checking cannot work in a traced process; it is off for every run
    // here so that traced and untraced runs do the same work.
    std::vector<std::string> env() const { return {"HOME=" + home.path(), "LANG=C", "ASAN_OPTIONS=detect_leaks=0"}; }

    test::ProgramResult start(std::vector<std::string> args) {
        auto r = test::runProgram(args, env());
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : test::ProgramResult{};
    }
    nlohmann::json run(const std::string& command) {
        const test::ProgramResult r = start(argv(command));
        EXPECT_EQ(r.signal, 0) << r.err;
        return test::parseReceipt(r.out);
    }
    // The program under strace: `tamper` is "signal=KILL" or "error=ENOSPC".
    test::ProgramResult runStopped(const std::string& command, const Step& at, const std::string& tamper) {
        std::vector<std::string> args{straceBinary,
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "trace=" + at.call,
                                      "-e",
                                      "inject=" + at.call + ":" + tamper + ":when=" + std::to_string(at.nth),
                                      "--"};
        const std::vector<std::string> program = argv(command);
        args.insert(args.end(), program.begin(), program.end());
        return start(args);
    }
    std::vector<Step> reference(const std::string& command) {
        const std::string log = saved.path() + "/trace.log";
        std::vector<std::string> args{straceBinary,
                                      "-o",
                                      log,
                                      "-y",
                                      "-e",
                                      "signal=none",
                                      "-e",
                                      "trace=mkdir,mkdirat,openat,write,fsync,fchmod,link,linkat,rename,renameat,"
                                      "renameat2,unlink,unlinkat",
                                      "--"};
        const std::vector<std::string> program = argv(command);
        args.insert(args.end(), program.begin(), program.end());
        const test::ProgramResult r = start(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return readTrace(test::readText(log));
    }

    // Keeps the state directory as it is now, to start each stop from it.
    void keep() {
        fs::remove_all(saved.path() + "/home");
        fs::create_directories(saved.path() + "/home");
        fs::copy(home.path(), saved.path() + "/home", fs::copy_options::recursive);
    }
    void restore() {
        fs::remove_all(home.path() + "/.local");
        if (fs::exists(saved.path() + "/home/.local")) {
            fs::copy(saved.path() + "/home/.local", home.path() + "/.local", fs::copy_options::recursive);
            for (const auto& entry : fs::recursive_directory_iterator(home.path() + "/.local")) {
                if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all);
            }
            fs::permissions(home.path() + "/.local", fs::perms::owner_all);
        }
    }

    // Reads the world, checking everything that must hold after any stop.
    // `killedAt` is the rename a kill came before, the one step that can
    // leave a temporary file: complete, flushed and named just before it
    // would have replaced its target.
    World look(const Step* killedAt) {
        World w;
        w.locked = fs::exists(state + "/operation.lock");

        w.ledgerFile = fs::exists(state + "/managed.json");
        if (w.ledgerFile) {
            const Result<Ledger> ledger = readLedger(state, Scope::user);
            EXPECT_TRUE(ledger) << "the ledger must stay strictly readable: " << ledger.error().text() << "\n"
                                << test::readText(state + "/managed.json");
            if (ledger && ledger->Entries) {
                for (const auto& [key, entry] : *ledger->Entries) w.states[key] = termText(entry.State);
            }
        }

        // Every file in the managed directories is one complete managed certificate.
        std::map<std::string, std::string> expected;
        for (const ManagedFile& m : managed()) expected[m.file] = m.pem;
        for (const char* dir : {"/roots", "/chain"}) {
            if (!fs::exists(state + dir)) continue;
            for (const auto& entry : fs::directory_iterator(state + dir)) {
                const std::string path = entry.path();
                const auto want = expected.find(path);
                if (want == expected.end()) {
                    ADD_FAILURE() << "unexpected file " << path;
                    continue;
                }
                EXPECT_EQ(test::readText(path), want->second) << path << " must be complete or absent";
            }
        }
        for (const ManagedFile& m : managed()) {
            if (fs::exists(m.file)) w.present.insert(m.key);
        }

        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            const std::string name = entry.path().filename();
            if (!name.starts_with(tempPrefix)) continue;
            w.temps.push_back(entry.path());
            EXPECT_TRUE(killedAt != nullptr && killedAt->call.starts_with("rename"))
                << "temporary file left: " << entry.path();
            if (killedAt != nullptr) expectCompleteCopy(entry.path(), killedAt->file);
        }

        // The ledger claims nothing the store does not show, and no managed
        // file is there without a record.
        for (const ManagedFile& m : managed()) {
            const auto found = w.states.find(m.key);
            const std::string recorded = found == w.states.end() ? "" : found->second;
            if (recorded == "added") {
                EXPECT_TRUE(w.present.contains(m.key)) << m.key << " added but absent";
            }
            if (recorded == "removed") {
                EXPECT_FALSE(w.present.contains(m.key)) << m.key << " removed but present";
            }
            if (w.present.contains(m.key)) {
                EXPECT_NE(recorded, "") << m.key << " present without a ledger record";
            }
        }
        return w;
    }

    // A temporary file left before its rename holds the whole new content.
    void expectCompleteCopy(const std::string& temp, const std::string& target) {
        if (target.ends_with("/managed.json")) {
            test::TempDir copy;
            fs::copy_file(temp, copy.path() + "/managed.json");
            const Result<Ledger> ledger = readLedger(copy.path(), Scope::user);
            EXPECT_TRUE(ledger) << temp << ": " << (ledger ? "" : ledger.error().text());
            return;
        }
        // A bundle: whole certificate blocks and nothing else.
        const std::string text = test::readText(temp);
        std::string rebuilt;
        for (const ManagedFile& m : managed()) {
            if (text.find(m.pem) != std::string::npos) rebuilt += m.pem;
        }
        EXPECT_EQ(text, rebuilt) << temp << " (to become " << target << ")";
    }

    // "status" reports exactly what the files and the ledger say.
    void expectTruthfulStatus(const World& w) {
        const nlohmann::json r = run("status");
        ASSERT_EQ(r["status"], "verified") << r.dump(2);
        ASSERT_EQ(r["certificates"].size(), 2u);
        for (const auto& observation : r["certificates"]) {
            const std::string key =
                observation["role"].get<std::string>() + ":" + observation["sha256"].get<std::string>();
            const auto found = w.states.find(key);
            EXPECT_EQ(observation["present"], w.present.contains(key)) << key;
            EXPECT_EQ(observation["installer_managed"], found != w.states.end() && found->second == "added") << key;
        }
    }

    // The next runs of `command`. An uncertain ledger entry stops a mutating
    // run before it even tries the lock; otherwise a lock left behind stops
    // it. The lock stays until the operator removes it; then an uncertain
    // entry still stops the run, and with none the run finishes the job.
    // Returns what the operator met, for the report.
    std::string expectNextRuns(const std::string& command, const World& w, const Step* killedAt) {
        std::string met;
        if (w.locked) {
            const nlohmann::json refused = run(command);
            EXPECT_EQ(refused["error"], w.anyPrepared() ? uncertainCode : lockedCode) << refused.dump(2);
            EXPECT_TRUE(fs::exists(state + "/operation.lock")) << "the installer never removes a lock";
            const World after = look(killedAt);
            EXPECT_EQ(after.states, w.states);
            EXPECT_EQ(after.present, w.present);
            fs::remove(state + "/operation.lock");
            met += std::string(w.anyPrepared() ? "UNCERTAIN" : "LOCKED") + ", lock removed: ";
        }
        const nlohmann::json next = run(command);
        EXPECT_FALSE(fs::exists(state + "/operation.lock"));
        if (w.anyPrepared()) {
            EXPECT_EQ(next["error"], uncertainCode) << next.dump(2);
            const World after = look(killedAt);
            EXPECT_EQ(after.states, w.states);
            EXPECT_EQ(after.present, w.present);
            return met + "UNCERTAIN";
        }
        EXPECT_EQ(next["status"], "completed") << next.dump(2);
        const World after = look(killedAt);
        const std::string want = command == "install" ? "added" : "removed";
        EXPECT_EQ(after.states, (std::map<std::string, std::string>{{rootKey, want}, {issuingKey, want}}));
        EXPECT_EQ(after.present.size(), command == "install" ? 2u : 0u);
        return met + "completed";
    }

    // Kills `command` before every step that changes the disk, from the
    // state kept by keep().
    void killAtEveryStep(const std::string& command) {
        restore();
        const std::vector<Step> steps = reference(command);
        int tried = 0;
        for (const Step& step : steps) {
            if (!step.changesDisk) continue;
            ++tried;
            const std::string label = step.call + "#" + std::to_string(step.nth) + " " + shortName(step);
            SCOPED_TRACE(command + ": kill before " + label);
            restore();
            const test::ProgramResult r = runStopped(command, step, "signal=KILL");
            EXPECT_EQ(r.signal, SIGKILL) << "the stop was not reached: " << r.out << r.err;

            const World w = look(&step);
            expectTruthfulStatus(w);
            const std::string next = expectNextRuns(command, w, &step);
            std::cout << command << ": kill before " << label << " -> " << w.summary() << "; next run: " << next
                      << "\n";
        }
        EXPECT_GT(tried, 10) << "the reference run should change the disk at many steps";
    }

    std::string shortName(const Step& step) const {
        std::string name = step.file;
        if (name.starts_with(state + "/")) name = name.substr(state.size() + 1);
        if (name.starts_with(home.path() + "/")) name = "~" + name.substr(home.path().size());
        for (const std::string& digest : {chain.rootDigest, chain.issuingDigest}) {
            if (const std::size_t at = name.find(digest); at != std::string::npos) name.replace(at + 8, 56, "...");
        }
        if (step.version > 1) name += " (version " + std::to_string(step.version) + ")";
        return name;
    }
};

TEST_F(UserCrash, KilledAtEveryStepOfAnInstall) {
    keep();  // nothing installed yet
    killAtEveryStep("install");
}

TEST_F(UserCrash, KilledAtEveryStepOfACleanup) {
    const nlohmann::json installed = run("install");
    ASSERT_EQ(installed["status"], "completed") << installed.dump(2);
    keep();
    killAtEveryStep("cleanup");
}

// Each write, flush, link and rename of an install fails once. The run then
// reports the failure and stops; the ledger on disk is the last complete
// one; a managed file is complete or absent; the lock is released unless
// taking it was what failed.
TEST_F(UserCrash, EveryFailedWriteOfAnInstallIsReportedAndLosesNothing) {
    keep();
    restore();
    const std::vector<Step> steps = reference("install");
    // The ledger as each of the install's four writes leaves it.
    const std::vector<std::map<std::string, std::string>> ledgers{
        {},
        {{rootKey, "add_prepared"}},
        {{rootKey, "added"}},
        {{rootKey, "added"}, {issuingKey, "add_prepared"}},
        {{rootKey, "added"}, {issuingKey, "added"}},
    };
    int tried = 0;
    for (const Step& step : steps) {
        if (!step.canFail) continue;
        ++tried;
        const bool flush = step.call == "fsync";
        const std::string label = step.call + "#" + std::to_string(step.nth) + " " + shortName(step);
        SCOPED_TRACE("failing " + label);
        restore();
        const test::ProgramResult r = runStopped("install", step, flush ? "error=EIO" : "error=ENOSPC");
        ASSERT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exitCode, 1);
        const nlohmann::json receipt = test::parseReceipt(r.out);
        EXPECT_EQ(receipt["status"], "failed");
        const std::string error = receipt.value("error", "");
        EXPECT_NE(error.find(flush ? "Input/output error" : "No space left on device"), std::string::npos) << error;

        const World w = look(nullptr);
        EXPECT_EQ(w.locked, step.file == state + "/operation.lock") << "the lock is released on every failure";
        if (step.file == state + "/managed.json") {
            // A ledger write that failed before its rename left the previous ledger.
            const std::size_t previous = static_cast<std::size_t>(step.version) - 1;
            ASSERT_LT(previous, ledgers.size());
            EXPECT_EQ(w.states, ledgers[previous]);
        }
        for (const ManagedFile& m : managed()) {
            if (step.file != m.file) continue;
            // The certificate never got its name: nothing partial is left, and
            // the add is recorded as uncertain.
            const std::string id = m.key == rootKey ? "test-root" : "test-issuing";
            EXPECT_TRUE(error.starts_with("ADD_FAILED: " + id + ": ")) << error;
            EXPECT_FALSE(w.present.contains(m.key));
            EXPECT_EQ(w.states.contains(m.key) ? w.states.at(m.key) : "", "add_prepared");
            for (const auto& action : receipt["actions"]) {
                if (action["id"] == id) {
                    EXPECT_EQ(action["result"], "uncertain_not_replayed");
                }
            }
        }
        expectTruthfulStatus(w);
        const std::string next = expectNextRuns("install", w, nullptr);
        std::string shown = error;
        for (std::size_t at; (at = shown.find(home.path())) != std::string::npos;)
            shown.replace(at, home.path().size(), "~");
        std::cout << "install: failing " << label << " -> " << shown << " | " << w.summary() << "; next run: " << next
                  << "\n";
    }
    EXPECT_GT(tried, 10);
}

// Interrupted (EINTR) and busy (EAGAIN) calls are made again, and close is
// never retried (an interrupted close has released its descriptor): with
// every other call of each kind failing so, an install and then a cleanup
// end as undisturbed runs do. The dynamic loader's opens, reads and closes
// (fewer than eight of each) are left alone: they come before the program.
TEST_F(UserCrash, InterruptedAndBusyCallsEndAsUndisturbedRuns) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << sanitizerStartsFirst;
#endif
    struct Case {
        std::string calls;
        std::string error;
        std::string when;
    };
    const std::vector<Case> cases{
        {"mkdirat,write,fsync,linkat,renameat,renameat2,unlinkat,getdents64", "EINTR", "1+2"},
        {"openat,read", "EINTR", "8+2"},
        {"close", "EINTR", "8+2"},
        {"openat,read", "EAGAIN", "8+2"},
        {"write", "EAGAIN", "1+2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " from every other call of " + c.calls);
        fs::remove_all(home.path() + "/.local");
        for (const std::string command : {"install", "cleanup"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args{straceBinary,
                                          "-o",
                                          "/dev/null",
                                          "-e",
                                          "trace=" + c.calls,
                                          "-e",
                                          "inject=" + c.calls + ":error=" + c.error + ":when=" + c.when,
                                          "--"};
            const std::vector<std::string> program = argv(command);
            args.insert(args.end(), program.begin(), program.end());
            const test::ProgramResult r = start(args);
            const nlohmann::json receipt = test::parseReceipt(r.out);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(receipt["status"], "completed") << receipt.dump(2);
            const World w = look(nullptr);
            const std::string want = command == "install" ? "added" : "removed";
            EXPECT_EQ(w.states, (std::map<std::string, std::string>{{rootKey, want}, {issuingKey, want}}));
            EXPECT_EQ(w.present.size(), command == "install" ? 2u : 0u);
            EXPECT_FALSE(w.locked);
        }
    }
}

// ---- System scope ----------------------------------------------------------

constexpr const char* anchors = "/usr/local/share/ca-certificates";
constexpr const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* stateDir = "/var/lib/vexa-certificate-installer";
constexpr const char* updateUtility = "/usr/sbin/update-ca-certificates";

// A system-scope run in a sandbox whose update-ca-certificates is a stand-in:
// a shell script that counts its calls in the sandbox's scratch directory
// and, on the call named in "act-at", does what the test asks.
class SystemStop : public ::testing::Test {
protected:
    void SetUp() override {
        VEXA_REQUIRE_ROOT();
        auto created = test::Sandbox::create();
        ASSERT_TRUE(created) << created.error().text();
        box.emplace(std::move(*created));
        firstCatalog = catalogIn("first", chain.active());
        secondCatalog = catalogIn("second", chain.retiring());
        machineAnchors = test::filesIn(anchors);
    }
    void TearDown() override {
        if (::geteuid() != 0) return;
        box.reset();
        EXPECT_EQ(test::filesIn(anchors), realAnchors);
        EXPECT_EQ(test::readText(bundle), realBundle);
        EXPECT_FALSE(fs::exists(stateDir)) << stateDir << " must never appear on the machine";
    }

    test::WrittenCatalog catalogIn(const std::string& name, const test::CatalogDoc& doc) {
        const std::string dir = box->scratch() + "/" + name;
        fs::create_directories(dir);
        return test::writeCatalog(dir, doc);
    }

    // The stand-in; `action` runs on the call numbered in "act-at" (none: 0).
    void standIn(const std::string& action) {
        const std::string dir = box->scratch();
        const std::string path = dir + "/update-ca-certificates";
        std::ofstream(path) << "#!/bin/sh\n"
                            << "n=$(( $(cat " << dir << "/calls) + 1 ))\n"
                            << "echo $n > " << dir << "/calls\n"
                            << "[ \"$n\" = \"$(cat " << dir << "/act-at)\" ] || exit 0\n"
                            << action << "\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        actAt(0);
        box->bind(path, updateUtility);
    }
    void actAt(int call) {
        std::ofstream(box->scratch() + "/calls") << "0\n";
        std::ofstream(box->scratch() + "/act-at") << call << "\n";
    }

    struct Run {
        test::SandboxResult result;
        nlohmann::json receipt;
    };
    Run run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        const test::WrittenCatalog& catalog = command == "cleanup" ? secondCatalog : firstCatalog;
        test::SandboxResult r =
            box->runProgram({.argv = {VEXA_BINARY, command, "--catalog", catalog.path, "--catalog-sha256",
                                      catalog.sha256, "--scope", "system"},
                             .env = std::vector<std::string>{"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                             .timeout = timeout});
        EXPECT_TRUE(r.setupError.empty()) << r.report();
        nlohmann::json receipt = r.out.empty() ? nlohmann::json{} : test::parseReceipt(r.out);
        return {std::move(r), std::move(receipt)};
    }

    // Inside the namespace: the ledger's states (strictly read), which
    // managed files are there (each complete), and no temporary file.
    struct Seen {
        bool locked = false;
        std::map<std::string, std::string> states;
        std::set<std::string> present;
    };
    Seen look() {
        const std::string out = box->scratch() + "/seen.json";
        const std::map<std::string, std::string> expected{
            {std::string(anchors) + "/vexa-managed-" + chain.rootDigest + ".crt", encodeCertificatePem(chain.root.der)},
            {std::string(stateDir) + "/chain/vexa-managed-" + chain.issuingDigest + ".crt",
             encodeCertificatePem(chain.issuing.der)},
        };
        const std::map<std::string, std::string> machine = machineAnchors;
        const test::SandboxResult r = box->run([&] {
            nlohmann::json seen;
            seen["locked"] = fs::exists(std::string(stateDir) + "/operation.lock");
            seen["states"] = nlohmann::json::object();
            if (fs::exists(std::string(stateDir) + "/managed.json")) {
                const Result<Ledger> ledger = readLedger(stateDir, Scope::system);
                ASSERT_TRUE(ledger) << ledger.error().text();
                for (const auto& [key, entry] : *ledger->Entries) seen["states"][key] = termText(entry.State);
            }
            for (const auto& [path, pem] : expected) {
                if (!fs::exists(path)) continue;
                EXPECT_EQ(test::readText(path), pem) << path << " must be complete or absent";
                seen["present"].push_back(path == expected.begin()->first ? "root" : "intermediate");
            }
            // Nothing else appeared among the anchors, the chain or the state.
            for (const auto& [name, content] : test::filesIn(anchors)) {
                if (machine.contains(name)) continue;
                EXPECT_TRUE(expected.contains(std::string(anchors) + "/" + name)) << "unexpected anchor " << name;
            }
            for (const std::string& dir : {std::string(stateDir), std::string(stateDir) + "/chain"}) {
                for (const auto& [name, content] : test::filesIn(dir)) {
                    EXPECT_FALSE(name.starts_with(tempPrefix)) << dir << "/" << name;
                }
            }
            std::ofstream(out) << seen.dump();
        });
        EXPECT_TRUE(r.passed()) << r.report();
        Seen seen;
        const nlohmann::json json = nlohmann::json::parse(test::readText(out), nullptr, false);
        if (json.is_discarded()) return seen;
        seen.locked = json["locked"];
        for (const auto& [key, value] : json["states"].items()) seen.states[key] = value;
        if (json.contains("present")) {
            for (const auto& role : json["present"]) {
                seen.present.insert(role == "root" ? "root:" + chain.rootDigest
                                                   : "intermediate:" + chain.issuingDigest);
            }
        }
        return seen;
    }

    void removeLock() {
        const test::SandboxResult r =
            box->run([] { ASSERT_TRUE(fs::remove(std::string(stateDir) + "/operation.lock")); });
        ASSERT_TRUE(r.passed()) << r.report();
    }

    void expectTruthfulStatus(const Seen& seen) {
        const Run status = run("status");
        ASSERT_EQ(status.receipt["status"], "verified") << status.result.report();
        for (const auto& observation : status.receipt["certificates"]) {
            const std::string key =
                observation["role"].get<std::string>() + ":" + observation["sha256"].get<std::string>();
            const auto found = seen.states.find(key);
            EXPECT_EQ(observation["present"], seen.present.contains(key)) << key;
            EXPECT_EQ(observation["installer_managed"], found != seen.states.end() && found->second == "added") << key;
        }
    }

    std::optional<test::Sandbox> box;
    test::ChainCatalogs chain;
    test::WrittenCatalog firstCatalog;
    test::WrittenCatalog secondCatalog;
    std::map<std::string, std::string> machineAnchors;
    const std::string rootKey = "root:" + chain.rootDigest;
    const std::string issuingKey = "intermediate:" + chain.issuingDigest;

private:
    std::map<std::string, std::string> realAnchors = test::filesIn(anchors);
    std::string realBundle = test::readText(bundle);
};

// A kernel that is briefly out of resources (EAGAIN) when the trust refresh
// is started or waited for is asked again: the refresh is not taken as
// failed, and the install completes with the real update-ca-certificates.
TEST_F(SystemStop, BusyStartAndWaitOfTheRefreshAreRetried) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << sanitizerStartsFirst;
#endif
    if (!fs::exists(straceBinary)) GTEST_SKIP() << "needs strace (scripts/setup.sh)";
    const test::SandboxResult r = box->runProgram(
        {.argv = {straceBinary, "-o", "/dev/null", "-e", "trace=clone,clone3,poll", "-e",
                  "inject=clone,clone3,poll:error=EAGAIN:when=1+2", "--", VEXA_BINARY, "install", "--catalog",
                  firstCatalog.path, "--catalog-sha256", firstCatalog.sha256, "--scope", "system"},
         .env = std::vector<std::string>{"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_TRUE(r.setupError.empty()) << r.report();
    EXPECT_EQ(r.exitCode, 0) << r.report();
    const nlohmann::json receipt = test::parseReceipt(r.out);
    EXPECT_EQ(receipt["status"], "completed") << receipt.dump(2);
    const Seen seen = look();
    EXPECT_FALSE(seen.locked);
    EXPECT_EQ(seen.states, (std::map<std::string, std::string>{{"root:" + chain.rootDigest, "added"},
                                                               {"intermediate:" + chain.issuingDigest, "added"}}));
    EXPECT_EQ(seen.present.size(), 2u);
}

// The refresh utility kills the installer while it runs, after each change
// of an install and of a cleanup: the change is made, its ledger entry stays
// prepared, and the lock stays.
TEST_F(SystemStop, KilledDuringEachRefresh) {
    struct Case {
        std::string command;
        int call;
        std::map<std::string, std::string> states;
        std::set<std::string> present;
    };
    const Case cases[] = {
        {"install", 1, {{rootKey, "add_prepared"}}, {rootKey}},
        {"install", 2, {{rootKey, "added"}, {issuingKey, "add_prepared"}}, {rootKey, issuingKey}},
        {"cleanup", 1, {{rootKey, "added"}, {issuingKey, "remove_prepared"}}, {rootKey}},
        {"cleanup", 2, {{rootKey, "remove_prepared"}, {issuingKey, "removed"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + ", refresh " + std::to_string(c.call));
        auto fresh = test::Sandbox::create();
        ASSERT_TRUE(fresh) << fresh.error().text();
        box.reset();
        box.emplace(std::move(*fresh));
        firstCatalog = catalogIn("first", chain.active());
        secondCatalog = catalogIn("second", chain.retiring());
        standIn("kill -9 $PPID; exit 0");
        if (c.command == "cleanup") {
            ASSERT_EQ(run("install").receipt["status"], "completed");
        }
        actAt(c.call);

        const Run killed = run(c.command);
        EXPECT_EQ(killed.result.signal, SIGKILL) << killed.result.report();
        const Seen seen = look();
        EXPECT_TRUE(seen.locked);
        EXPECT_EQ(seen.states, c.states);
        EXPECT_EQ(seen.present, c.present);
        expectTruthfulStatus(seen);

        // The uncertain entry stops the next run before the lock is tried;
        // the lock stays until the operator removes it, and the entry still
        // stops the run after that.
        EXPECT_EQ(run(c.command).receipt["error"], uncertainCode);
        EXPECT_TRUE(look().locked);
        removeLock();
        EXPECT_EQ(run(c.command).receipt["error"], uncertainCode);
        const Seen after = look();
        EXPECT_FALSE(after.locked);
        EXPECT_EQ(after.states, c.states) << "refused runs change nothing";
        EXPECT_EQ(after.present, c.present);
    }
}

// The refresh utility sends the installer a stop signal, then a second
// one, while the first change of an install or a cleanup is in hand: that
// change is finished and recorded, the second never starts, the lock goes,
// and the receipt names the first signal. A rerun completes.
TEST_F(SystemStop, EachStopSignalDuringARefreshFinishesThatChangeOnly) {
    struct Case {
        std::string command;
        std::map<std::string, std::string> states;
        std::set<std::string> present;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"install", {{rootKey, "added"}}, {rootKey}, {"test-root/add/verified", "test-issuing/add/"}},
        {"cleanup",
         {{rootKey, "added"}, {issuingKey, "removed"}},
         {rootKey},
         {"test-issuing/remove/verified", "test-root/remove/"}},
    };
    for (const char* signal : {"INT", "TERM", "HUP"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command + ", SIG" + signal);
            auto fresh = test::Sandbox::create();
            ASSERT_TRUE(fresh) << fresh.error().text();
            box.reset();
            box.emplace(std::move(*fresh));
            firstCatalog = catalogIn("first", chain.active());
            secondCatalog = catalogIn("second", chain.retiring());
            // The second signal goes once the first is no longer pending, so
            // that the first is the one delivered first.
            standIn(std::string("kill -") + signal +
                    " $PPID\n"
                    "while grep -q '^ShdPnd:.*[1-9a-f]' /proc/$PPID/status; do :; done\n"
                    "kill -INT $PPID; exit 0");
            if (c.command == "cleanup") {
                ASSERT_EQ(run("install").receipt["status"], "completed");
            }
            actAt(1);

            const Run stopped = run(c.command);
            EXPECT_EQ(stopped.result.exitCode, 1) << stopped.result.report();
            EXPECT_EQ(stopped.receipt["status"], "failed");
            EXPECT_EQ(stopped.receipt["error"], std::string("OPERATION_INTERRUPTED_BY_SIGNAL: SIG") + signal);
            EXPECT_EQ(test::actionsOf(stopped.receipt), c.actions);
            const Seen seen = look();
            EXPECT_FALSE(seen.locked);
            EXPECT_EQ(seen.states, c.states);
            EXPECT_EQ(seen.present, c.present);
            expectTruthfulStatus(seen);

            const Run rerun = run(c.command);
            EXPECT_EQ(rerun.receipt["status"], "completed") << rerun.result.report();
        }
    }
}

TEST_F(SystemStop, AFailingRefreshStopsWithNoFallbackAndKeepsTheFile) {
    standIn("exit 1");
    actAt(1);
    const Run r = run("install");
    EXPECT_EQ(r.result.exitCode, 1) << r.result.report();
    EXPECT_EQ(r.receipt["error"],
              "STORE_REFRESH_FAILED_NO_FALLBACK: NATIVE_UTILITY_FAILED: update-ca-certificates: exit status 1");
    EXPECT_EQ(r.receipt["store"]["scope"], "system");
    EXPECT_FALSE(r.receipt.contains("fallback_reason"));
    // The root's action stopped at the refresh: no result; the intermediate was never reached.
    EXPECT_EQ(test::actionsOf(r.receipt), (std::vector<std::string>{"test-root/add/", "test-issuing/add/"}));
    const Seen seen = look();
    EXPECT_FALSE(seen.locked);
    EXPECT_EQ(seen.states, (std::map<std::string, std::string>{{rootKey, "add_prepared"}}));
    EXPECT_EQ(seen.present, (std::set<std::string>{rootKey}));
    expectTruthfulStatus(seen);
    EXPECT_EQ(run("install").receipt["error"], uncertainCode);
}

// A refresh utility that changes the store behind the installer's back: an
// unrelated anchor goes, or the certificate just added does.
TEST_F(SystemStop, AStoreChangedByTheRefreshIsCaught) {
    const std::string other = std::string(anchors) + "/vexa-test-other-root.crt";
    const std::string rootFile = std::string(anchors) + "/vexa-managed-" + chain.rootDigest + ".crt";
    struct Case {
        std::string name;
        std::string removes;
        int call;
        std::string error;
        std::vector<std::string> actions;
        std::map<std::string, std::string> states;
        bool unrelatedPreserved;
    };
    const Case cases[] = {
        {"unrelated anchor, first refresh",
         other,
         1,
         "STORE_CHANGED_DURING_OPERATION",
         {"test-root/add/verified", "test-issuing/add/"},
         {{rootKey, "added"}},
         false},
        {"unrelated anchor, last refresh",
         other,
         2,
         "FINAL_STORE_STATE_MISMATCH_NO_REPLAY",
         {"test-root/add/verified", "test-issuing/add/verified"},
         {{rootKey, "added"}, {issuingKey, "added"}},
         false},
        {"the root just added",
         rootFile,
         1,
         "ADD_READBACK_MISMATCH",
         {"test-root/add/", "test-issuing/add/"},
         {{rootKey, "add_prepared"}},
         false},
        {"the root added before",
         rootFile,
         2,
         "FINAL_STORE_STATE_MISMATCH_NO_REPLAY",
         {"test-root/add/verified", "test-issuing/add/verified"},
         {{rootKey, "add_prepared"}, {issuingKey, "added"}},
         true},
    };
    const std::string otherPem = encodeCertificatePem(chain.successor.der);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = test::Sandbox::create();
        ASSERT_TRUE(fresh) << fresh.error().text();
        box.reset();
        box.emplace(std::move(*fresh));
        firstCatalog = catalogIn("first", chain.active());
        const test::SandboxResult placed = box->run([&] {
            std::ofstream(other) << otherPem;
            ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
        });
        ASSERT_TRUE(placed.passed()) << placed.report();
        machineAnchors["vexa-test-other-root.crt"] = otherPem;
        standIn("rm -f " + c.removes + "; exit 0");
        actAt(c.call);

        const Run r = run("install");
        EXPECT_EQ(r.result.exitCode, 1) << r.result.report();
        EXPECT_EQ(r.receipt["error"], c.error);
        EXPECT_EQ(test::actionsOf(r.receipt), c.actions);
        EXPECT_EQ(r.receipt["unrelated_entries_preserved"], c.unrelatedPreserved);
        const Seen seen = look();
        EXPECT_FALSE(seen.locked);
        EXPECT_EQ(seen.states, c.states);
        expectTruthfulStatus(seen);
        const bool uncertain = std::ranges::any_of(c.states, [](const auto& s) { return s.second == "add_prepared"; });
        if (uncertain) {
            EXPECT_EQ(run("install").receipt["error"], uncertainCode);
        }
    }
}

// A refresh that never ends is ended by the installer's own time limit (here
// half a second), not by the test's, and nothing of it stays running.
TEST_F(SystemStop, SlowRefreshThatNeverExitsIsKilledAtTheTimeLimit) {
    // The whole program, run in the sandbox's child with the utility's limit
    // shortened to half a second (the shipped program's 120 seconds is
    // checked where the store is made), so nothing waits for it.
    constexpr std::chrono::milliseconds limit{500};
    const std::string pidFile = box->scratch() + "/utility.pid";
    standIn("echo $$ > " + pidFile + "; exec sleep 100000");
    actAt(1);
    std::vector<std::string> args = {VEXA_BINARY,        "install",           "--catalog", firstCatalog.path,
                                     "--catalog-sha256", firstCatalog.sha256, "--scope",   "system"};
    const auto started = std::chrono::steady_clock::now();
    const test::SandboxResult r = box->run(
        [&] {
            setSystemUtilityLimitForTesting(limit);
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            const int code = cli::mainEntry(static_cast<int>(args.size()), argv.data());
            std::cout.flush();
            std::fflush(nullptr);
            ::_exit(code);
        },
        std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.setupError.empty()) << r.report();
    EXPECT_FALSE(r.timedOut) << "the installer's limit should end the wait first";
    EXPECT_EQ(r.exitCode, 1) << r.report();
    const nlohmann::json receipt = test::parseReceipt(r.out);
    EXPECT_EQ(receipt["status"], "failed");
    EXPECT_EQ(receipt["error"],
              "STORE_REFRESH_FAILED_NO_FALLBACK: NATIVE_UTILITY_FAILED: update-ca-certificates: "
              "killed after the 500 ms time limit");
    EXPECT_GE(took, limit);
    EXPECT_LT(took, std::chrono::seconds(30));

    const pid_t utility = std::stoi(test::readText(pidFile));
    // Reaped by the installer or, once it has gone, by init.
    for (int i = 0; i < 50 && ::kill(utility, 0) == 0; ++i) ::usleep(100'000);
    EXPECT_NE(::kill(utility, 0), 0) << "the utility " << utility << " is still running";

    const Seen seen = look();
    EXPECT_FALSE(seen.locked);
    EXPECT_EQ(seen.states, (std::map<std::string, std::string>{{rootKey, "add_prepared"}}));
    EXPECT_EQ(seen.present, (std::set<std::string>{rootKey}));
}

}  // namespace
}  // namespace vexa
