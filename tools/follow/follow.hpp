// vexa-certificate-follow: makes Firefox, Chromium and node follow the
// certificates the installer manages in the system store, and undoes that.
// Every file and database it changes is written into its ledger
// ("follow.json" in the installer's state directory) with what it wrote, so
// that undo touches exactly that and nothing someone else changed since.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/profile.hpp"
#include "base/time.hpp"
#include "base/vocabulary.hpp"
#include "record/field_table.hpp"

namespace vexa::follow {

inline constexpr std::string_view programName = "vexa-certificate-follow";
inline constexpr std::string_view ledgerSchema = "VEXA.FollowLedger.v1";
inline constexpr std::string_view receiptSchema = "VEXA.FollowReceipt.v1";
inline constexpr std::string_view ledgerName = "follow.json";

// Exit status: done (changed or already so), failed (nothing written by the
// failing step; earlier steps are in the ledger), done but something was
// left alone (changed by someone else since), usage error.
inline constexpr int exitDone = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitLeftAlone = 2;
inline constexpr int exitUsage = 64;

// The module names this program gives the p11-kit trust module: one for the
// managed roots only, one for the whole system store.
inline constexpr std::string_view managedModuleName = "VEXA managed roots";
inline constexpr std::string_view wholeStoreModuleName = "VEXA system trust store";
inline constexpr std::string_view nodeScriptName = "vexa-certificate-follow-node.sh";

// Where the system-wide settings live. Fixed: tests run the program inside a
// private mount namespace instead of moving them.
struct SystemPaths {
    std::string policyDir = "/etc/firefox/policies";
    std::string profileDir = "/etc/profile.d";
};

struct FollowOptions {
    bool undo = false;
    std::vector<std::string> consumers{};  // firefox, chromium, node
    std::vector<std::string> users{};      // whose Chromium database (--user)
    bool wholeSystemStore = false;
    bool dryRun = false;
    std::string catalog{};
    std::string pin{};
    std::string signature{};
    std::string publicKey{};
    Profile profile = Profile::standard;
};

// One thing this program wrote, as its ledger keeps it.
struct LedgerEntry {
    std::string Consumer{};    // firefox, chromium or node
    std::string Kind{};        // policy_file, nss_module or profile_script
    std::string Path{};        // the file, or the NSS database's directory
    std::string User{};        // the owner of an NSS database
    std::string Module{};      // the module's name
    std::string Library{};     // the module's library
    std::string Parameters{};  // its initialisation parameters
    std::string SHA256{};      // a file's digest as this program left it
    bool Created = false;    // the file or database did not exist before
    Time WrittenAt{};

    static constexpr auto jsonFields() {
        using E = LedgerEntry;
        return std::tuple{field("consumer", &E::Consumer),
                          field("kind", &E::Kind),
                          field("path", &E::Path),
                          field("user", &E::User, Omit::whenEmpty),
                          field("module", &E::Module, Omit::whenEmpty),
                          field("library", &E::Library, Omit::whenEmpty),
                          field("parameters", &E::Parameters, Omit::whenEmpty),
                          field("sha256", &E::SHA256, Omit::whenEmpty),
                          field("created", &E::Created),
                          field("written_at", &E::WrittenAt)};
    }
};

struct FollowLedger {
    std::string Schema{ledgerSchema};
    std::vector<LedgerEntry> Entries{};

    static constexpr auto jsonFields() {
        return std::tuple{field("schema", &FollowLedger::Schema), field("entries", &FollowLedger::Entries)};
    }
};

// What the run found at one place and what it did there.
struct ReceiptAction {
    std::string Consumer{};
    std::string User{};
    std::string Path{};
    std::string Found{};   // what was there before
    std::string Action{};  // written, created, removed, unchanged, left_alone, would_write, would_remove
    std::string Detail{};

    static constexpr auto jsonFields() {
        using A = ReceiptAction;
        return std::tuple{field("consumer", &A::Consumer), field("user", &A::User, Omit::whenEmpty),
                          field("path", &A::Path),         field("found", &A::Found),
                          field("action", &A::Action),     field("detail", &A::Detail, Omit::whenEmpty)};
    }
};

struct FollowReceipt {
    std::string Schema{receiptSchema};
    std::string Version{};
    std::string Command{};
    bool DryRun = false;
    bool WholeSystemStore = false;
    std::string CatalogSHA256{};
    std::string RunBy{};
    Time StartedAt{};
    std::string Status{};
    std::string Error{};
    std::vector<std::string> Followed{};  // the managed files the modules read
    std::vector<ReceiptAction> Actions{};
    std::vector<std::string> Notes{};

    static constexpr auto jsonFields() {
        using R = FollowReceipt;
        return std::tuple{field("schema", &R::Schema),
                          field("version", &R::Version),
                          field("command", &R::Command),
                          field("dry_run", &R::DryRun),
                          field("whole_system_store", &R::WholeSystemStore),
                          field("catalog_sha256", &R::CatalogSHA256, Omit::whenEmpty),
                          field("run_by", &R::RunBy),
                          field("started_at", &R::StartedAt),
                          field("status", &R::Status),
                          field("error", &R::Error, Omit::whenEmpty),
                          field("followed", &R::Followed),
                          field("actions", &R::Actions),
                          field("notes", &R::Notes)};
    }
};

// The p11-kit trust module's initialisation string that makes it read
// exactly these files: "paths=" and the files joined by ':'.
std::string moduleParameters(const std::vector<std::string>& files);

// The module named `name` in an NSS database's pkcs11.txt: its library and
// parameters; nullopt when no module has that name.
struct ModuleLine {
    std::string library{};
    std::string parameters{};
};
std::optional<ModuleLine> findModule(std::string_view pkcs11Text, std::string_view name);

// Runs the command; writes the receipt (JSON) to `out` and failures to `err`.
int runFollow(const FollowOptions& options, const SystemPaths& paths, std::ostream& out, std::ostream& err);

}  // namespace vexa::follow
