/*
 * Carries out follow and undo for the firefox, node and chromium consumers. runFollow checks root,
 * loads the catalog, the backend and the trust module (follow only), then plans one Step per
 * consumer, and per user for chromium, through planFirefox, planNode and planChromium. Each plan
 * compares the file or NSS database on disk with the ledger entry and yields a receipt action
 * plus, where work is due, a closure. Planning runs twice, before and under the state lock.
 * Closures run only after all planning has succeeded, each followed by a ledger write. Every
 * outcome ends in finish, which prints the JSON receipt.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "base/build_info.hpp"
#include "base/codes.hpp"
#include "base/path.hpp"
#include "catalog/catalog.hpp"
#include "catalog/selection.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "follow/follow.hpp"
#include "follow/policies.hpp"
#include "process/process.hpp"
#include "record/json_read.hpp"
#include "record/json_write.hpp"
#include "state/durable.hpp"
#include "store/linux_store.hpp"

namespace vexa::follow {
namespace {

constexpr std::string_view policyFileName = "policies.json";
constexpr std::string_view pkcs11Name = "pkcs11.txt";
// Size limit passed to every text read here: the policy file, the node script, pkcs11.txt and the
// ledger.
constexpr std::int64_t textBound = 1048576;
// The utilities are run by absolute path, so the search path plays no part in which binary runs as
// root or as a user.
constexpr std::string_view setpriv = "/usr/bin/setpriv";
constexpr std::string_view modutil = "/usr/bin/modutil";
constexpr std::string_view certutil = "/usr/bin/certutil";
constexpr std::string_view mkdirProgram = "/usr/bin/mkdir";

// Formats an error as "<code>: <what>", the same shape as the policy file's refusals.
std::unexpected<Error> refuse(Code code, std::string_view what) {
    return fail(std::string(code) + ": " + std::string(what));
}

// Hex SHA-256 of the text. The ledger stores it for each file written, and later runs compare it
// with the file on disk to tell whether someone edited the file since.
std::string digestText(std::string_view text) {
    const Sha256Digest digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return encodeHex(ByteView(digest.data(), digest.size()));
}

ByteView bytesOf(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The p11-kit trust module of this machine.
Result<std::string> trustModule() {
    // Tried in order, with the multiarch directory first when the build defines VEXA_MULTIARCH;
    // the first candidate that statFollowing reports as a regular file is used.
    const std::vector<std::string> candidates = {
#ifdef VEXA_MULTIARCH
        std::string("/usr/lib/") + VEXA_MULTIARCH + "/pkcs11/p11-kit-trust.so",
#endif
        "/usr/lib64/pkcs11/p11-kit-trust.so", "/usr/lib/pkcs11/p11-kit-trust.so"};
    for (const std::string& path : candidates) {
        if (auto status = fs::statFollowing(path); status && S_ISREG(status->st_mode)) return path;
    }
    return refuse(followTrustModuleMissing, "p11-kit-trust.so (Debian: the package p11-kit-modules)");
}

// A system directory this program writes into: each level that exists is a
// root-owned directory (not a link) that group and others cannot write.
// Missing levels are allowed (created at 0755 when written).
Status checkSystemDirectory(std::string_view path) {
    // fs::walk visits each existing level of the path and stops at the first missing one; every
    // visited level must pass the ownership and mode test below.
    auto walked = fs::walk(path);
    if (!walked) return fail(walked.error());
    for (const fs::Level& level : walked->levels) {
        auto status = fs::statusOf(level);
        if (!status) return fail(status.error());
        // st_mode & 022 picks out the group-write and other-write bits: mode 0775 gives 020 and is
        // refused, mode 0755 gives 0 and passes.
        if (!S_ISDIR(status->st_mode) || status->st_uid != 0 || (status->st_mode & 022) != 0) {
            return refuse(followPolicyDirectoryUnsafe, level.path);
        }
    }
    // ENOENT only means a lower level does not exist yet, which a later write creates; any other
    // error that stopped the walk is a failure.
    if (walked->error != 0 && walked->error != ENOENT) return failSystem("open", walked->path, walked->error);
    return {};
}

// The directory, created (0755) where missing, proven again as it is opened.
Result<fs::Dir> openSystemDirectory(std::string_view path) {
    ::umask(022);
    // With the umask at 022, levels the walk creates come out as 0755; checkSystemDirectory then
    // inspects every level again before fs::finish turns the walk into an open directory.
    auto walked = fs::walk(path, 0755);
    if (!walked) return fail(walked.error());
    if (Status checked = checkSystemDirectory(path); !checked) return fail(checked.error());
    return fs::finish(*walked);
}

// A system file this program reads before it rewrites it: nullopt when it
// does not exist; refused when it is a link, not a regular file, not
// root-owned or writable by group or others.
Result<std::optional<std::string>> readSystemFile(std::string_view dir, std::string_view name) {
    auto walked = fs::walk(dir);
    if (!walked) return fail(walked.error());
    // An incomplete walk means some level of dir is missing, so the file cannot exist and nullopt
    // is returned without error.
    if (!walked->complete()) return std::optional<std::string>{};
    auto handle = fs::finish(*walked);
    if (!handle) return fail(handle.error());
    auto status = handle->statEntry(name);
    if (!status) {
        if (status.error().notFound()) return std::optional<std::string>{};
        return fail(status.error());
    }
    // The directory's custody rule applied to the file: it must be root-owned and not writable by
    // group or others, and a link is refused rather than followed.
    if (S_ISLNK(status->st_mode) || !S_ISREG(status->st_mode) || status->st_uid != 0 || (status->st_mode & 022) != 0) {
        return refuse(followPolicyFileUnsafe, handle->child(name));
    }
    auto content = handle->read(name, textBound);
    if (!content) return fail(content.error());
    return std::optional<std::string>{std::string(content->data.begin(), content->data.end())};
}

// The account of a user name.
struct Account {
    std::string name{};
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home{};
};

Result<Account> account(std::string_view name) {
    // getpwnam returns storage that the next lookup may reuse, so the fields are copied into
    // Account at once. An unknown name or a home that is not absolute is refused with
    // followUserUnknown.
    const passwd* pw = ::getpwnam(std::string(name).c_str());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return refuse(followUserUnknown, name);
    return Account{.name = std::string(name), .uid = pw->pw_uid, .gid = pw->pw_gid, .home = cleanPath(pw->pw_dir)};
}

// Runs a utility as the account: its user and group ids, no supplementary
// groups, never root in the user's home.
Status runAs(const Account& who, std::string_view program, const std::vector<std::string>& args) {
    // Builds "setpriv --reuid=UID --regid=GID --clear-groups -- PROGRAM ARGS..."; with uid 1000
    // and gid 1000, mkdir runs as setpriv --reuid=1000 --regid=1000 --clear-groups --
    // /usr/bin/mkdir -p .... The "--" keeps the program's own arguments from being read as setpriv
    // options.
    std::vector<std::string> full = {"--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
                                     "--clear-groups", "--", std::string(program)};
    full.insert(full.end(), args.begin(), args.end());
    if (Status ran = runUtility(std::string(setpriv), full); !ran) {
        return fail(std::string(followUtilityFailed) + ": " + std::string(program) + " as " + who.name, ran.error());
    }
    return {};
}

// Whether a process holds SQLite's reserved or pending lock on the file: a
// writer is in the middle of changing the database.
bool writerActive(const fs::Dir& dir, std::string_view name) {
    // O_NOFOLLOW keeps a link in place of the database from being opened; a file that cannot be
    // opened counts as having no active writer.
    const UniqueFd fd(::openat(dir.fd(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;  // SQLite's pending byte, then its reserved byte
    lock.l_len = 2;
    // F_GETLK asks whether a write lock on those two bytes would conflict with a lock another
    // process holds; l_type comes back as F_UNLCK when none would.
    if (::fcntl(fd.get(), F_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

// The NSS database Chromium reads for an account, as found.
struct NssDatabase {
    std::string dir{};
    // True when the chosen directory exists; false means the apply step must create it.
    bool exists = false;    // the directory
    // Decides whether certutil must create the database before modutil can add the module.
    bool hasCerts = false;  // cert9.db in it
    // The pkcs11.txt block with the module's name, or nullopt when there is none or pkcs11.txt is
    // missing.
    std::optional<ModuleLine> module{};
};

// The levels of `path` below the home that exist: none a link, each owned by
// the account. Returns whether the whole path exists (as a directory).
Result<bool> checkUserLevels(const Account& who, const std::string& path) {
    auto walked = fs::walk(path);
    if (!walked) return fail(walked.error());
    for (const fs::Level& level : walked->levels) {
        // Levels shorter than the home path lie above it (/, /home) and are not the user's to own,
        // so only the home and below are checked: for /home/u/.pki/nssdb these are /home/u,
        // /home/u/.pki and /home/u/.pki/nssdb.
        if (level.path.size() < who.home.size()) continue;
        auto status = fs::statusOf(level);
        if (!status) return fail(status.error());
        if (S_ISLNK(status->st_mode)) return refuse(followProfileLink, level.path);
        if (status->st_uid != who.uid) return refuse(followHomeForeign, level.path);
        if (!S_ISDIR(status->st_mode)) return refuse(followDatabaseInvalid, level.path + " is not a directory");
    }
    if (walked->error != 0 && walked->error != ENOENT) return failSystem("open", walked->path, walked->error);
    // True only when every level exists; a missing level ends the walk with ENOENT, which is not
    // an error here.
    return walked->complete();
}

// Chromium's rule: ~/.pki/nssdb when it exists, else ~/.local/share/pki/nssdb.
Result<NssDatabase> chromiumDatabase(const Account& who, std::string_view moduleName) {
    // Checking the home first refuses a home that is a link, belongs to another uid or is missing,
    // before either database path is looked at.
    auto home = checkUserLevels(who, who.home);
    if (!home) return fail(home.error());
    if (!*home) return refuse(followDatabaseInvalid, who.home + " does not exist");
    NssDatabase db;
    const std::string primary = who.home + "/.pki/nssdb";
    auto first = checkUserLevels(who, primary);
    if (!first) return fail(first.error());
    db.dir = primary;
    // The second path is used only when the first directory is absent. When neither exists, db.dir
    // names the second path with exists false, and the apply step creates it.
    if (!*first) {
        db.dir = who.home + "/.local/share/pki/nssdb";
        auto second = checkUserLevels(who, db.dir);
        if (!second) return fail(second.error());
        if (!*second) return db;
    }
    db.exists = true;
    auto handle = fs::Dir::open(db.dir, false);
    if (!handle) return fail(handle.error());
    // Each of the three files may be missing. Any that exists must be a regular file owned by the
    // user; only cert9.db's presence is remembered, for the apply step.
    for (const std::string_view name : {"cert9.db", "key4.db", "pkcs11.txt"}) {
        auto status = handle->statEntry(name);
        if (!status) {
            if (status.error().notFound()) continue;
            return fail(status.error());
        }
        if (S_ISLNK(status->st_mode)) return refuse(followProfileLink, handle->child(name));
        if (!S_ISREG(status->st_mode)) return refuse(followDatabaseInvalid, handle->child(name) + " is not a file");
        if (status->st_uid != who.uid) return refuse(followHomeForeign, handle->child(name));
        if (name == "cert9.db") db.hasCerts = true;
    }
    // Refuses while another process holds SQLite's write-side lock bytes on either database, so
    // modutil is not run against a database that is being changed.
    if (writerActive(*handle, "cert9.db") || writerActive(*handle, "key4.db")) {
        return refuse(followDatabaseInUse, db.dir);
    }
    // A missing pkcs11.txt means no module; any other read error fails the plan.
    auto text = handle->read(pkcs11Name, textBound);
    if (text) {
        db.module = findModule(std::string_view(reinterpret_cast<const char*>(text->data.data()), text->data.size()),
                               moduleName);
    } else if (!text.error().notFound()) {
        return fail(text.error());
    }
    return db;
}

// One planned change: what the receipt says, and the work (absent for a
// dry run or when nothing is to be done).
struct Step {
    // What the receipt reports for this consumer and user; its Action becomes "failed" if apply
    // fails.
    ReceiptAction action;
    // Changes the disk and then the in-memory ledger; empty when there is nothing to apply, and
    // never called in a dry run.
    std::function<Status(FollowLedger&)> apply{};
    // Set when the target changed since this program wrote it; any such step makes runFollow
    // return exitLeftAlone.
    bool leftAlone = false;
};

// Entries are keyed by consumer and user, with an empty user for firefox and node; setEntry keeps
// at most one entry per key.
LedgerEntry* findEntry(FollowLedger& ledger, std::string_view consumer, std::string_view user) {
    for (LedgerEntry& entry : ledger.Entries) {
        if (entry.Consumer == consumer && entry.User == user) return &entry;
    }
    return nullptr;
}

void setEntry(FollowLedger& ledger, LedgerEntry entry) {
    if (LedgerEntry* old = findEntry(ledger, entry.Consumer, entry.User)) {
        // The Created flag of the first write is kept, so a file this program created stays
        // recorded as created after later rewrites.
        entry.Created = old->Created;
        *old = std::move(entry);
        return;
    }
    ledger.Entries.push_back(std::move(entry));
}

// Writes a file of a root-owned system directory and records what was written.
Status writeSystemFile(FollowLedger& ledger, std::string_view dirPath, std::string_view name, const std::string& text,
                       LedgerEntry entry) {
    // The directory is opened, and created where missing, only at apply time. The file is replaced
    // with mode 0644, and the digest recorded is that of the text just written.
    auto dir = openSystemDirectory(dirPath);
    if (!dir) return fail(dir.error());
    if (Status written = dir->replace(name, bytesOf(text), 0644); !written) return written;
    entry.SHA256 = digestText(text);
    entry.WrittenAt = now().inUTC();
    setEntry(ledger, std::move(entry));
    return {};
}

void dropEntry(FollowLedger& ledger, std::string_view consumer, std::string_view user) {
    // Removes every entry with this consumer and user.
    std::erase_if(ledger.Entries, [&](const LedgerEntry& e) { return e.Consumer == consumer && e.User == user; });
}

// Shared by all planners. options and paths are references to runFollow's arguments, and the step
// closures capture ctx by reference, so all of them must outlive the steps; ledger is the
// in-memory copy the closures update.
struct Context {
    const FollowOptions& options;
    const SystemPaths& paths;
    FollowLedger ledger;
    std::string library{};            // the trust module
    std::string parameters{};         // its parameters ("" for the whole store)
    std::string moduleName{};         // the name it is given
    std::string bundle{};             // the system bundle (node)
};

// Firefox: one "SecurityDevices" entry in the system policy file.
Result<Step> planFirefox(Context& ctx) {
    const std::string path = ctx.paths.policyDir + "/" + std::string(policyFileName);
    Step step{.action = {.Consumer = "firefox", .Path = path}};
    if (Status dir = checkSystemDirectory(ctx.paths.policyDir); !dir) return fail(dir.error());
    auto current = readSystemFile(ctx.paths.policyDir, policyFileName);
    if (!current) return fail(current.error());
    // Looked up in ctx.ledger as planAll sees it: the unlocked read on the first pass, the read
    // under the lock on the second.
    LedgerEntry* entry = findEntry(ctx.ledger, "firefox", "");
    if (!ctx.options.undo) {
        // Found only describes the file; whether to write is decided by policiesLoading's changed
        // flag.
        step.action.Found = !*current                                              ? "no policy file"
                            : policiesLoad(**current, ctx.moduleName, ctx.library) ? "the module loaded"
                                                                                   : "a policy file without the module";
        auto edit = policiesLoading(*current, ctx.moduleName, ctx.library);
        if (!edit) return fail(edit.error());
        // A file that already loads the module is not written even when its digest differs from
        // the ledger's; the detail then only reports that someone edited it.
        if (!edit->changed) {
            step.action.Action = "unchanged";
            if (entry != nullptr && entry->SHA256 != digestText(**current)) {
                step.action.Detail = "the file changed since this program wrote it; it still loads the module";
            }
            return step;
        }
        step.action.Action = ctx.options.dryRun ? "would_write" : (*current ? "written" : "created");
        step.action.Detail = "SecurityDevices.Add \"" + ctx.moduleName + "\": " + ctx.library +
                             " (every profile loads it at its next start)";
        const bool created = !*current;
        // Text, created and path are captured by value, so the closure writes exactly what was
        // planned; ctx is captured by reference for the directory, module name and library.
        step.apply = [&ctx, text = edit->text, created, path](FollowLedger& ledger) -> Status {
            return writeSystemFile(ledger, ctx.paths.policyDir, policyFileName, text,
                                   {.Consumer = "firefox",
                                    .Kind = "policy_file",
                                    .Path = path,
                                    .Module = ctx.moduleName,
                                    .Library = ctx.library,
                                    .Created = created});
        };
        return step;
    }
    // Undo touches nothing that the ledger does not record.
    if (entry == nullptr) {
        step.action.Found = "nothing in the ledger";
        step.action.Action = "unchanged";
        return step;
    }
    // The file is gone, so there is nothing left on disk to undo; only the ledger entry is
    // dropped.
    if (!*current) {
        step.action.Found = "no policy file";
        step.action.Action = ctx.options.dryRun ? "would_forget" : "forgotten";
        step.apply = [](FollowLedger& ledger) -> Status {
            dropEntry(ledger, "firefox", "");
            return {};
        };
        return step;
    }
    // Any difference from the digest recorded at write time means someone edited the file after
    // this program; it is reported and left alone rather than edited back.
    if (digestText(**current) != entry->SHA256) {
        step.action.Found = "the file changed since this program wrote it";
        step.action.Action = "left_alone";
        step.leftAlone = true;
        return step;
    }
    step.action.Found = "the module loaded";
    // Unloads under the module name the ledger recorded, because this run's name depends on
    // --whole-system-store, which undo does not take.
    auto edit = policiesUnloading(**current, entry->Module);
    if (!edit) return fail(edit.error());
    step.action.Action = ctx.options.dryRun ? "would_write" : "written";
    step.action.Detail = "SecurityDevices.Delete \"" + entry->Module +
                         "\" stays, so that every profile drops the module at its next start";
    // The rewritten file is not recorded: the entry is dropped once the Delete entry is written,
    // so a later undo finds nothing in the ledger and leaves the file alone.
    step.apply = [&ctx, text = edit->text](FollowLedger& ledger) -> Status {
        auto dir = openSystemDirectory(ctx.paths.policyDir);
        if (!dir) return fail(dir.error());
        if (Status written = dir->replace(policyFileName, bytesOf(text), 0644); !written) return written;
        dropEntry(ledger, "firefox", "");
        return {};
    };
    return step;
}

// node: a login-shell script that sets NODE_EXTRA_CA_CERTS to the system
// bundle unless the environment already sets it.
std::string nodeScript(std::string_view bundle) {
    // ${NODE_EXTRA_CA_CERTS-} expands to empty both when the variable is unset and when it is set
    // to empty, so only a non-empty value already in the environment is kept. planNode compares
    // files with this exact text, so any change to it makes existing scripts look different.
    std::string text =
        "# Written by vexa-certificate-follow (undo: vexa-certificate-follow undo node).\n"
        "# node reads the system trust store in addition to its own.\n"
        "if [ -z \"${NODE_EXTRA_CA_CERTS-}\" ]; then\n"
        "    NODE_EXTRA_CA_CERTS=";
    text += bundle;
    text +=
        "\n"
        "    export NODE_EXTRA_CA_CERTS\n"
        "fi\n";
    return text;
}

Result<Step> planNode(Context& ctx) {
    const std::string path = ctx.paths.profileDir + "/" + std::string(nodeScriptName);
    Step step{.action = {.Consumer = "node", .Path = path}};
    if (Status dir = checkSystemDirectory(ctx.paths.profileDir); !dir) return fail(dir.error());
    auto current = readSystemFile(ctx.paths.profileDir, nodeScriptName);
    if (!current) return fail(current.error());
    LedgerEntry* entry = findEntry(ctx.ledger, "node", "");
    // The script counts as this program's only when it exists, the ledger has an entry for it and
    // that entry's digest matches the file's current text.
    const bool ours = *current && entry != nullptr && entry->SHA256 == digestText(**current);
    if (!ctx.options.undo) {
        const std::string text = nodeScript(ctx.bundle);
        step.action.Found = !*current ? "no script" : (**current == text ? "the script" : "another script");
        // Identical text means there is nothing to do, whether or not the ledger knows the file.
        if (*current && **current == text) {
            step.action.Action = "unchanged";
            return step;
        }
        // A different script that the ledger does not vouch for is refused, not overwritten; this
        // program's own script with an older bundle path is rewritten.
        if (*current && !ours) return refuse(followFileForeign, path);
        step.action.Action = ctx.options.dryRun ? "would_write" : (*current ? "written" : "created");
        step.action.Detail = "NODE_EXTRA_CA_CERTS=" + ctx.bundle + " for login shells";
        const bool created = !*current;
        step.apply = [&ctx, text, created, path](FollowLedger& ledger) -> Status {
            return writeSystemFile(ledger, ctx.paths.profileDir, nodeScriptName, text,
                                   {.Consumer = "node", .Kind = "profile_script", .Path = path, .Created = created});
        };
        return step;
    }
    if (entry == nullptr) {
        step.action.Found = "nothing in the ledger";
        step.action.Action = "unchanged";
        return step;
    }
    // Undo leaves an edited script in place and reports it.
    if (*current && !ours) {
        step.action.Found = "the file changed since this program wrote it";
        step.action.Action = "left_alone";
        step.leftAlone = true;
        return step;
    }
    step.action.Found = *current ? "the script" : "no script";
    step.action.Action = ctx.options.dryRun ? "would_remove" : "removed";
    // present is captured so that a script already gone is only forgotten. When present, the file
    // is removed and the directory synced before the entry is dropped from the ledger.
    const bool present = current->has_value();
    step.apply = [&ctx, present](FollowLedger& ledger) -> Status {
        if (present) {
            auto dir = openSystemDirectory(ctx.paths.profileDir);
            if (!dir) return fail(dir.error());
            if (Status removed = dir->remove(nodeScriptName); !removed) return removed;
            if (Status synced = dir->sync(); !synced) return synced;
        }
        dropEntry(ledger, "node", "");
        return {};
    };
    return step;
}

// Chromium: the p11-kit trust module in the user's NSS database, changed as
// that user.
Result<Step> planChromium(Context& ctx, const std::string& user) {
    auto who = account(user);
    // An unknown user fails this plan and, through planAll, the whole run.
    if (!who) return fail(who.error());
    LedgerEntry* entry = findEntry(ctx.ledger, "chromium", user);
    // Undo looks for the module under the name the ledger recorded; follow uses this run's name.
    const std::string name = ctx.options.undo && entry != nullptr ? entry->Module : ctx.moduleName;
    auto db = chromiumDatabase(*who, name);
    if (!db) return fail(db.error());
    Step step{.action = {.Consumer = "chromium", .User = user, .Path = db->dir}};
    const auto matches = [](const std::optional<ModuleLine>& m, std::string_view library, std::string_view params) {
        return m && m->library == library && m->parameters == params;
    };
    if (!ctx.options.undo) {
        step.action.Found = !db->exists                                        ? "no database"
                            : !db->module                                      ? "a database without the module"
                            : matches(db->module, ctx.library, ctx.parameters) ? "the module loaded"
                                                                               : "the module with other settings";
        // Already loaded with the same library and parameters, the database is unchanged, whoever
        // added the module.
        if (matches(db->module, ctx.library, ctx.parameters)) {
            step.action.Action = "unchanged";
            return step;
        }
        // A mismatching module of this name is replaced only when the ledger recorded this same
        // directory, library and parameters for it. Example: after a catalog change the paths=
        // parameters differ; the old module still matches its ledger entry, so it is deleted and
        // added again. Anything else is refused as foreign.
        const bool ours = db->module && entry != nullptr && entry->Path == db->dir &&
                          matches(db->module, entry->Library, entry->Parameters);
        if (db->module && !ours) return refuse(followFileForeign, db->dir + " (module \"" + name + "\")");
        step.action.Action = ctx.options.dryRun ? "would_write" : (db->exists ? "written" : "created");
        step.action.Detail = "module \"" + name + "\": " + ctx.library +
                             (ctx.parameters.empty() ? std::string(" (the whole system store)") : " " + ctx.parameters);
        // Runs as the user, in this order: create the directory at 0700 when missing, create an
        // empty-password database when cert9.db is absent, delete any old module of the name, and
        // add the module, with -force so modutil asks no questions. It then rereads the database
        // and records the entry only if the module is there with the planned library and
        // parameters.
        step.apply = [&ctx, who = *who, db = *db, name, user](FollowLedger& ledger) -> Status {
            // The sql: prefix selects NSS's SQLite database format (cert9.db and key4.db).
            const std::string spec = "sql:" + db.dir;
            if (!db.exists) {
                if (Status made = runAs(who, mkdirProgram, {"-p", "-m", "0700", db.dir}); !made) return made;
            }
            if (!db.hasCerts) {
                if (Status made = runAs(who, certutil, {"-N", "-d", spec, "--empty-password"}); !made) return made;
            }
            if (db.module) {
                if (Status gone = runAs(who, modutil, {"-dbdir", spec, "-force", "-delete", name}); !gone) return gone;
            }
            std::vector<std::string> add = {"-dbdir", spec, "-force", "-add", name, "-libfile", ctx.library};
            // Only the managed-roots mode passes a parameter string; in whole-store mode the
            // module is added without -string.
            if (!ctx.parameters.empty()) {
                add.emplace_back("-string");
                add.push_back(ctx.parameters);
            }
            if (Status added = runAs(who, modutil, add); !added) return added;
            auto after = chromiumDatabase(who, name);
            if (!after) return fail(after.error());
            if (!after->module || after->module->library != ctx.library ||
                after->module->parameters != ctx.parameters) {
                return refuse(followUtilityFailed, "modutil left " + db.dir + " without the module");
            }
            // Created records whether this run had to create the database, that is, whether
            // cert9.db was missing before.
            setEntry(ledger, {.Consumer = "chromium",
                              .Kind = "nss_module",
                              .Path = db.dir,
                              .User = user,
                              .Module = name,
                              .Library = ctx.library,
                              .Parameters = ctx.parameters,
                              .Created = !db.hasCerts,
                              .WrittenAt = now().inUTC()});
            return {};
        };
        return step;
    }
    if (entry == nullptr) {
        step.action.Found = "nothing in the ledger";
        step.action.Action = "unchanged";
        return step;
    }
    // A module that is gone, or a database that is now found at another path than the one
    // recorded, leaves nothing of this program's to remove; only the ledger entry is dropped.
    if (!db->module || db->dir != entry->Path) {
        step.action.Found = "no module of that name";
        step.action.Action = ctx.options.dryRun ? "would_forget" : "forgotten";
        step.apply = [user](FollowLedger& ledger) -> Status {
            dropEntry(ledger, "chromium", user);
            return {};
        };
        return step;
    }
    // The module's settings differ from those written, so someone else changed it; it is reported
    // and left alone.
    if (!matches(db->module, entry->Library, entry->Parameters)) {
        step.action.Found = "the module changed since this program wrote it";
        step.action.Action = "left_alone";
        step.leftAlone = true;
        return step;
    }
    step.action.Found = "the module loaded";
    step.action.Action = ctx.options.dryRun ? "would_remove" : "removed";
    step.action.Detail = "module \"" + name + "\" (Chromium drops it at its next start)";
    // The entry is dropped only after modutil's delete, run as the user, succeeds.
    step.apply = [who = *who, dir = db->dir, name, user](FollowLedger& ledger) -> Status {
        if (Status gone = runAs(who, modutil, {"-dbdir", "sql:" + dir, "-force", "-delete", name}); !gone) return gone;
        dropEntry(ledger, "chromium", user);
        return {};
    };
    return step;
}

Result<FollowLedger> decodeLedger(const ReadBytes& data, std::string_view path) {
    FollowLedger ledger;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // A ledger that decodeClosed does not accept is refused with its path; the schema must then
    // equal ledgerSchema exactly.
    if (Status decoded = decodeClosed(text, ledger); !decoded) {
        return fail(std::string(followLedgerInvalid) + ": " + std::string(path), decoded.error());
    }
    if (ledger.Schema != ledgerSchema) return refuse(followLedgerInvalid, std::string(path) + ": schema");
    return ledger;
}

// The ledger as it stands: empty when the state directory or the file is missing.
Result<FollowLedger> readFollowLedger(std::optional<std::reference_wrapper<const fs::Dir>> held) {
    // Without a held directory, the state directory is walked and checked here; with the lock's
    // directory handle, the read goes through that handle.
    std::optional<fs::Dir> opened{};
    const fs::Dir* dir = nullptr;
    if (held) {
        dir = &held->get();
    } else {
        auto walked = fs::walk(systemStateDir);
        if (!walked) return fail(walked.error());
        // A missing state directory means no run has written a ledger, so the ledger is empty.
        if (!walked->complete()) return FollowLedger{};
        // The custody check runs only once the directory is known to exist, so an absent directory
        // is not an error.
        if (Status custody = checkSystemDirectory(systemStateDir); !custody) return fail(custody.error());
        auto finished = fs::finish(*walked);
        if (!finished) return fail(finished.error());
        opened = std::move(*finished);
        dir = &*opened;
    }
    auto content = dir->read(ledgerName, textBound);
    if (!content) {
        if (content.error().notFound()) return FollowLedger{};
        return fail(content.error());
    }
    return decodeLedger(content->data, dir->child(ledgerName));
}

Status writeFollowLedger(const fs::Dir& dir, const FollowLedger& ledger) {
    // The whole ledger is rewritten each time, with mode 0644 and a newline at the end.
    const std::string text = encodeJson(ledger) + "\n";
    return dir.replace(ledgerName, bytesOf(text), 0644);
}

std::string runBy() {
    // The effective user's name for the receipt, or the numeric uid when the passwd database has
    // no entry for it.
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr && pw->pw_name != nullptr ? std::string(pw->pw_name) : std::to_string(::geteuid());
}

// Every return of runFollow passes through here. It maps exitDone to succeeded, exitLeftAlone to
// left_alone and any other status to failed, echoes a non-empty error to err and always prints the
// receipt on out.
int finish(FollowReceipt& receipt, std::ostream& out, std::ostream& err, int status, const std::string& error = {}) {
    receipt.Status = status == exitDone ? "succeeded" : status == exitLeftAlone ? "left_alone" : "failed";
    receipt.Error = error;
    if (!error.empty()) err << programName << ": " << error << "\n";
    out << encodeJson(receipt) << "\n";
    return status;
}

}  // namespace

// Joins the files with ':' after "paths=": {/a/x.crt, /a/y.crt} gives "paths=/a/x.crt:/a/y.crt",
// and an empty list gives "paths=".
std::string moduleParameters(const std::vector<std::string>& files) {
    std::string text = "paths=";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i != 0) text += ':';
        text += files[i];
    }
    return text;
}

std::optional<ModuleLine> findModule(std::string_view pkcs11Text, std::string_view name) {
    // Blocks of "key=value" lines, separated by empty lines.
    std::optional<ModuleLine> found{};
    std::string blockName{};
    ModuleLine line;
    // Ends a block: the first block whose name matches is kept, and line is reset so that one
    // block's library or parameters never carry over into the next.
    const auto close = [&] {
        if (!found && blockName == name) found = line;
        blockName.clear();
        line = {};
    };
    std::size_t start = 0;
    // The <= bound lets text without a final newline still have its last line read; when the text
    // does end in a newline, the last pass sees an empty line. start = end + 1 then passes the
    // size and ends the loop.
    while (start <= pkcs11Text.size()) {
        std::size_t end = pkcs11Text.find('\n', start);
        if (end == std::string_view::npos) end = pkcs11Text.size();
        std::string_view text = pkcs11Text.substr(start, end - start);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
        if (text.empty()) {
            close();
        } else if (text.starts_with("name=")) {
            // A name in double quotes is unquoted, so name="m" and name=m both match m.
            blockName = std::string(text.substr(5));
            if (blockName.size() >= 2 && blockName.front() == '"' && blockName.back() == '"') {
                blockName = blockName.substr(1, blockName.size() - 2);
            }
        } else if (text.starts_with("library=")) {
            line.library = std::string(text.substr(8));
        } else if (text.starts_with("parameters=")) {
            line.parameters = std::string(text.substr(11));
        }
        start = end + 1;
    }
    // Closes the last block when the text does not end with an empty line. Example: name=m,
    // library=/l and no blank line still yields {library /l, parameters empty}.
    close();
    return found;
}

int runFollow(const FollowOptions& options, const SystemPaths& paths, std::ostream& out, std::ostream& err) {
    FollowReceipt receipt{.Version = std::string(installerVersion()),
                          .Command = options.undo ? "undo" : "follow",
                          .DryRun = options.dryRun,
                          .WholeSystemStore = options.wholeSystemStore,
                          .RunBy = runBy(),
                          .StartedAt = now().inUTC()};
    // Root is checked before the catalog or any file, so a run without root writes nothing and
    // still prints a receipt.
    if (::geteuid() != 0) return finish(receipt, out, err, exitFailed, std::string(followRequiresRoot));
    Context ctx{.options = options, .paths = paths, .ledger = {}};
    // The name depends on the store mode; undo planners use the name the ledger recorded wherever
    // an entry exists.
    ctx.moduleName = std::string(options.wholeSystemStore ? wholeStoreModuleName : managedModuleName);
    if (!options.undo) {
        auto catalog = loadCatalog(options.catalog, options.pin, options.signature, options.publicKey, now());
        if (!catalog) return finish(receipt, out, err, exitFailed, catalog.error().text());
        receipt.CatalogSHA256 = catalog->SHA256;
        if (auto usable = selected(*catalog, options.profile); !usable) {
            return finish(receipt, out, err, exitFailed, usable.error().text());
        }
        auto backend = discoverBackend(systemBackends);
        if (!backend) return finish(receipt, out, err, exitFailed, "SUPPORTED_LINUX_SYSTEM_TRUST_BACKEND_NOT_FOUND");
        ctx.bundle = std::string(backend->bundle);
        auto library = trustModule();
        if (!library) return finish(receipt, out, err, exitFailed, library.error().text());
        ctx.library = *library;
        // Managed mode follows one anchor file per root certificate of the catalog, named
        // backend->anchors + "/" + managedFileName(hash); the same paths are reported and become
        // the module parameters. Whole-store mode reports the system bundle instead and leaves the
        // parameters empty.
        if (!options.wholeSystemStore) {
            for (const Certificate& c : catalog->Certificates) {
                if (c.Role.value() != Role::root) continue;
                receipt.Followed.push_back(std::string(backend->anchors) + "/" + managedFileName(c.SHA256));
            }
            ctx.parameters = moduleParameters(receipt.Followed);
        } else {
            receipt.Followed.push_back(ctx.bundle);
        }
    }

    // Every step is planned (and every refusal found) before anything is
    // written: once before the lock is taken, so that a refusal leaves even
    // the state directory as it was, and again under the lock.
    const auto planAll = [&ctx]() -> Result<std::vector<Step>> {
        std::vector<Step> steps;
        const FollowOptions& opts = ctx.options;
        for (const std::string& consumer : opts.consumers) {
            std::vector<Result<Step>> planned;
            if (consumer == "firefox") {
                planned.push_back(planFirefox(ctx));
            } else if (consumer == "node") {
                planned.push_back(planNode(ctx));
            } else {
                std::vector<std::string> users = opts.users;
                // Undo without --user undoes every chromium user the ledger names.
                if (opts.undo && users.empty()) {
                    for (const LedgerEntry& e : ctx.ledger.Entries) {
                        if (e.Consumer == "chromium") users.push_back(e.User);
                    }
                }
                for (const std::string& user : users) planned.push_back(planChromium(ctx, user));
            }
            // The first failing plan aborts the run before any step is applied.
            for (Result<Step>& step : planned) {
                if (!step) return fail(step.error());
                steps.push_back(std::move(*step));
            }
        }
        return steps;
    };
    // A dry run never takes the lock, so its receipt rests on this unlocked read and plan.
    auto unlocked = readFollowLedger(std::nullopt);
    if (!unlocked) return finish(receipt, out, err, exitFailed, unlocked.error().text());
    ctx.ledger = std::move(*unlocked);
    auto planned = planAll();
    if (!planned) return finish(receipt, out, err, exitFailed, planned.error().text());

    std::optional<StateLock> lock{};
    if (!options.dryRun) {
        // The ledger is read again and every step planned again under the lock, since another run
        // may have changed the ledger or the files after the first pass.
        auto taken = lockState(systemStateDir, Scope::system);
        if (!taken) return finish(receipt, out, err, exitFailed, taken.error().text());
        lock = std::move(*taken);
        auto ledger = readFollowLedger(std::cref(lock->directory()));
        if (!ledger) {
            (void)lock->release();
            return finish(receipt, out, err, exitFailed, ledger.error().text());
        }
        ctx.ledger = std::move(*ledger);
        planned = planAll();
        if (!planned) {
            (void)lock->release();
            return finish(receipt, out, err, exitFailed, planned.error().text());
        }
    }
    std::vector<Step> steps = std::move(*planned);
    bool leftAlone = false;
    // Steps run in plan order. Each applied step is followed at once by a ledger write, so the
    // ledger on disk records every change made before a later failure.
    for (Step& step : steps) {
        // Counted for dry runs as well, so a dry run that finds an edited file also returns
        // exitLeftAlone.
        leftAlone = leftAlone || step.leftAlone;
        if (step.apply && !options.dryRun) {
            // On failure the step is reported as failed, the ledger is written once more and the
            // lock released; the errors of both are ignored so the step's own error is the one
            // reported.
            if (Status applied = step.apply(ctx.ledger); !applied) {
                step.action.Action = "failed";
                receipt.Actions.push_back(step.action);
                (void)writeFollowLedger(lock->directory(), ctx.ledger);
                (void)lock->release();
                return finish(receipt, out, err, exitFailed, applied.error().text());
            }
            if (Status recorded = writeFollowLedger(lock->directory(), ctx.ledger); !recorded) {
                receipt.Actions.push_back(step.action);
                (void)lock->release();
                return finish(receipt, out, err, exitFailed, recorded.error().text());
            }
        }
        receipt.Actions.push_back(step.action);
    }
    // Notes come from each action and are then sorted and deduplicated, so two chromium users give
    // a single note.
    for (const ReceiptAction& action : receipt.Actions) {
        if (action.Consumer == "firefox" && options.undo && action.Action == "written") {
            receipt.Notes.emplace_back(
                "Firefox: the policy file keeps SecurityDevices.Delete for the module, which removes it from every "
                "profile at its next start; the entry may go once every profile has started.");
        }
        if (action.Action != "unchanged" && action.Action != "left_alone" && !options.undo) {
            receipt.Notes.emplace_back("a running " + action.Consumer + " sees the change at its next start");
        }
    }
    std::sort(receipt.Notes.begin(), receipt.Notes.end());
    receipt.Notes.erase(std::unique(receipt.Notes.begin(), receipt.Notes.end()), receipt.Notes.end());
    // Releasing the lock can still fail the run after every step has succeeded.
    if (lock) {
        if (Status released = lock->release(); !released) {
            return finish(receipt, out, err, exitFailed, released.error().text());
        }
    }
    // Left alone wins over done when any step left something alone.
    return finish(receipt, out, err, leftAlone ? exitLeftAlone : exitDone);
}

}  // namespace vexa::follow
