// Every code that the installer and the probe publish, defined once and
// grouped by where it is raised. A code is an error's whole text, or its first
// part when more follows after ": "; the note of a block says what follows
// ("+ id + cause": "ISSUER_SIGNATURE_INVALID: root-a: " and the cause's own
// text, the cause kept reachable). "unavailable" marks the errors of that
// kind, the only ones on which an "auto" scope may fall back. The reasons of
// plan actions are beside planning (engine/plan.hpp), the fallback reasons
// beside elevation (elevation/elevate.hpp).
#pragma once

#include <string_view>

namespace vexa {

using Code = std::string_view;

// clang-format off

// record/json_read: the strict decoder of every document read.
inline constexpr Code duplicateOrInvalidJsonKey = "DUPLICATE_OR_INVALID_JSON_KEY";
inline constexpr Code invalidJsonDelimiter      = "INVALID_JSON_DELIMITER";
inline constexpr Code trailingJson              = "TRAILING_JSON";

// fs/fs: files read and written under a bound.
inline constexpr Code inputNotBoundedRegularFile = "INPUT_NOT_BOUNDED_REGULAR_FILE";
inline constexpr Code inputChanged               = "INPUT_CHANGED";
inline constexpr Code inputTooLarge              = "INPUT_TOO_LARGE";
inline constexpr Code outputNotRegular           = "OUTPUT_NOT_REGULAR";

// cli/: the command line and the receipt file. RECEIPT_WRITE_FAILED: + cause. COMMAND_INVALID is raised by
// engine/execute too, PROFILE_INVALID by catalog/selection.
inline constexpr Code commandInvalid                = "COMMAND_INVALID";
inline constexpr Code unexpectedPositionalArguments = "UNEXPECTED_POSITIONAL_ARGUMENTS";
inline constexpr Code scopeInvalid                  = "SCOPE_INVALID";
inline constexpr Code profileInvalid                = "PROFILE_INVALID";
inline constexpr Code outputParentInvalid           = "OUTPUT_PARENT_INVALID";
inline constexpr Code receiptEncodingFailed         = "RECEIPT_ENCODING_FAILED";
inline constexpr Code receiptWriteFailed            = "RECEIPT_WRITE_FAILED";

// catalog/catalog: loadCatalog, in the order of its checks. CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID and
// ISSUER_SIGNATURE_INVALID: + id + cause; CA_PUBLIC_KEY_WEAK: + id + why.
inline constexpr Code releaseCatalogPinOverrideRefused     = "RELEASE_CATALOG_PIN_OVERRIDE_REFUSED";
inline constexpr Code catalogPinRequiredOrMismatch         = "CATALOG_PIN_REQUIRED_OR_MISMATCH";
inline constexpr Code signatureAndPublicKeyRequired        = "SIGNATURE_AND_PUBLIC_KEY_REQUIRED";
inline constexpr Code catalogSignatureInvalid              = "CATALOG_SIGNATURE_INVALID";
inline constexpr Code catalogShapeInvalid                  = "CATALOG_SHAPE_INVALID";
inline constexpr Code catalogTimeInvalid                   = "CATALOG_TIME_INVALID";
inline constexpr Code certificateIdOrPinInvalid            = "CERTIFICATE_ID_OR_PIN_INVALID";
inline constexpr Code certificateRoleInvalid               = "CERTIFICATE_ROLE_INVALID";
inline constexpr Code certificateLifecycleInvalid          = "CERTIFICATE_LIFECYCLE_INVALID";
inline constexpr Code cleanupRequiresRetirement            = "CLEANUP_REQUIRES_RETIREMENT";
inline constexpr Code certificateProfileInvalid            = "CERTIFICATE_PROFILE_INVALID";
inline constexpr Code invalidCertificatePath               = "INVALID_CERTIFICATE_PATH";
inline constexpr Code certificatePathEscape                = "CERTIFICATE_PATH_ESCAPE";
inline constexpr Code certificateSymlink                   = "CERTIFICATE_SYMLINK";
inline constexpr Code certificatePinMismatch               = "CERTIFICATE_PIN_MISMATCH";
inline constexpr Code certificateParseUnsupportedOrInvalid = "CERTIFICATE_PARSE_UNSUPPORTED_OR_INVALID";
inline constexpr Code caConstraintsInvalid                 = "CA_CONSTRAINTS_INVALID";
inline constexpr Code caPublicKeyWeak                      = "CA_PUBLIC_KEY_WEAK";
inline constexpr Code activeCaNotCurrent                   = "ACTIVE_CA_NOT_CURRENT";
inline constexpr Code mldsaRequiresExplicitPqcProfile      = "MLDSA_REQUIRES_EXPLICIT_PQC_PROFILE";
inline constexpr Code issuerMissing                        = "ISSUER_MISSING";
inline constexpr Code rootNotSelfIssued                    = "ROOT_NOT_SELF_ISSUED";
inline constexpr Code intermediateIssuerMismatch           = "INTERMEDIATE_ISSUER_MISMATCH";
inline constexpr Code issuerSignatureInvalid               = "ISSUER_SIGNATURE_INVALID";
inline constexpr Code issuerCycle                          = "ISSUER_CYCLE";
inline constexpr Code caPathLengthInvalid                  = "CA_PATH_LENGTH_INVALID";
inline constexpr Code retainedChainUsesRetiredCa           = "RETAINED_CHAIN_USES_RETIRED_CA";

// catalog/selection: the chains of a profile. PROFILE_GRAPH_INVALID ends an ordering pass that appends nothing; a
// verified catalog's chains all end in a root, so selection never meets it.
inline constexpr Code selectedChainCaNotCurrent = "SELECTED_CHAIN_CA_NOT_CURRENT";
inline constexpr Code profileEmpty              = "PROFILE_EMPTY";
inline constexpr Code profileGraphInvalid       = "PROFILE_GRAPH_INVALID";

// state/custody: the state directory, the anchor directory and native paths. LINUX_ANCHOR_DIRECTORY_INVALID is raised
// by store/linux_store too.
inline constexpr Code stateAncestorInvalid           = "STATE_ANCESTOR_INVALID";
inline constexpr Code stateAncestorWritableOrForeign = "STATE_ANCESTOR_WRITABLE_OR_FOREIGN";
inline constexpr Code stateDirectoryCustodyInvalid   = "STATE_DIRECTORY_CUSTODY_INVALID";
inline constexpr Code stateDirectoryOwnerInvalid     = "STATE_DIRECTORY_OWNER_INVALID";
inline constexpr Code nativePathNotRootOwned         = "NATIVE_PATH_NOT_ROOT_OWNED";
inline constexpr Code anchorDirectoryInvalid         = "LINUX_ANCHOR_DIRECTORY_INVALID";
// state/custody: the node exporter's textfile directory that the probe writes metrics into. + ": " + path.
inline constexpr Code metricsDirectoryInvalid = "METRICS_DIRECTORY_INVALID";

// state/durable and state/ledger: the lock and the ledger. INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL: + cause
// when the lock file cannot be opened.
inline constexpr Code stateLocked              = "INSTALLER_STATE_LOCKED_NO_AUTOMATIC_LOCK_REMOVAL";
inline constexpr Code ledgerFileCustodyInvalid = "LEDGER_FILE_CUSTODY_INVALID";
inline constexpr Code ledgerShapeInvalid       = "LEDGER_SHAPE_INVALID";
inline constexpr Code ledgerEntryInvalid       = "LEDGER_ENTRY_INVALID";

// store/: the trust store and its native utilities. SUPPORTED_LINUX_SYSTEM_TRUST_BACKEND_NOT_FOUND: unavailable.
// USER_STATE_PATH_NOT_UTF8: + what. NATIVE_UTILITY_UNAVAILABLE (also elevation/trusted_utility): + path, unavailable.
// NATIVE_UTILITY_CUSTODY_INVALID: + path of a hook directory. NATIVE_UTILITY_WRITABLE_BY_OTHERS:
// elevation/trusted_utility. NATIVE_UTILITY_FAILED: + utility + cause.
inline constexpr Code backendNotFound                = "SUPPORTED_LINUX_SYSTEM_TRUST_BACKEND_NOT_FOUND";
inline constexpr Code anchorRequiresCatalogRoot      = "LINUX_ANCHOR_REQUIRES_CATALOG_ROOT";
inline constexpr Code removeNotExactManagedPath      = "LINUX_REMOVE_NOT_EXACT_MANAGED_PATH";
inline constexpr Code removeCertificateChanged       = "LINUX_REMOVE_CERTIFICATE_CHANGED";
inline constexpr Code applicationBundleInvalid       = "APPLICATION_BUNDLE_INVALID";
inline constexpr Code applicationBundleContainsNonCA = "APPLICATION_BUNDLE_CONTAINS_NON_CA";
inline constexpr Code userStatePathNotUtf8           = "USER_STATE_PATH_NOT_UTF8";
inline constexpr Code nativeUtilityUnavailable       = "NATIVE_UTILITY_UNAVAILABLE";
inline constexpr Code nativeUtilityCustodyInvalid    = "NATIVE_UTILITY_CUSTODY_INVALID";
inline constexpr Code nativeUtilityWritableByOthers  = "NATIVE_UTILITY_WRITABLE_BY_OTHERS";
inline constexpr Code nativeUtilityFailed            = "NATIVE_UTILITY_FAILED";

// engine/execute: carrying out a plan. The two LEDGER_UPDATE_FAILED codes and STORE_REFRESH_FAILED_NO_FALLBACK: +
// cause; ADD_FAILED and REMOVE_FAILED: + id + cause. OPERATION_INTERRUPTED_BY_SIGNAL: base/stop_signals, between
// stages.
inline constexpr Code previousOperationUncertain = "PREVIOUS_OPERATION_UNCERTAIN_REVIEW_LEDGER_AND_STORE_NO_REPLAY";
inline constexpr Code storeChangedBeforeMutation        = "STORE_CHANGED_BEFORE_MUTATION";
inline constexpr Code ledgerChangedBeforeMutation       = "LEDGER_CHANGED_BEFORE_MUTATION";
inline constexpr Code storeChangedDuringOperation       = "STORE_CHANGED_DURING_OPERATION";
inline constexpr Code storeChangedLedgerUpdateFailed = "STORE_CHANGED_DURING_OPERATION_LEDGER_UPDATE_FAILED_NO_REPLAY";
inline constexpr Code addTargetChanged                  = "ADD_TARGET_CHANGED";
inline constexpr Code addFailed                         = "ADD_FAILED";
inline constexpr Code addReadbackMismatch               = "ADD_READBACK_MISMATCH";
inline constexpr Code removeTargetChanged               = "REMOVE_TARGET_CHANGED";
inline constexpr Code removeFailed                      = "REMOVE_FAILED";
inline constexpr Code removeReadbackMismatch            = "REMOVE_READBACK_MISMATCH";
inline constexpr Code storeRefreshFailed                = "STORE_REFRESH_FAILED_NO_FALLBACK";
inline constexpr Code finalStoreStateMismatch           = "FINAL_STORE_STATE_MISMATCH_NO_REPLAY";
inline constexpr Code finalStoreStateLedgerUpdateFailed = "FINAL_STORE_STATE_MISMATCH_LEDGER_UPDATE_FAILED_NO_REPLAY";
inline constexpr Code operationInterrupted              = "OPERATION_INTERRUPTED_BY_SIGNAL";

// elevation/: the gate and the elevated child.
inline constexpr Code systemScopeRequiresElevation = "SYSTEM_SCOPE_REQUIRES_ELEVATION";
inline constexpr Code noInteractiveTerminal        = "NO_INTERACTIVE_TERMINAL";
inline constexpr Code elevatedResultMissing        = "ELEVATED_RESULT_MISSING_NO_REPLAY";
inline constexpr Code elevatedResultInvalid        = "ELEVATED_RESULT_INVALID";
inline constexpr Code elevatedOperationFailed      = "ELEVATED_OPERATION_FAILED_NO_FALLBACK";

// tools/probe/keystore: the probe reading a Java keystore. KEYSTORE_FORMAT_UNSUPPORTED: + what.
inline constexpr Code keystoreTruncated                  = "KEYSTORE_TRUNCATED";
inline constexpr Code keystoreDigestMismatch             = "KEYSTORE_DIGEST_MISMATCH";
inline constexpr Code keystoreFormatUnsupported          = "KEYSTORE_FORMAT_UNSUPPORTED";
inline constexpr Code keystorePasswordOrIntegrityInvalid = "KEYSTORE_PASSWORD_OR_INTEGRITY_INVALID";

// tools/follow: the writer that makes browsers and node follow the system store. Each code is the whole text or
// is followed by ": " and the path or name concerned.
inline constexpr Code followConsumerUnknown          = "FOLLOW_CONSUMER_UNKNOWN";
inline constexpr Code followWholeSystemStoreRequired = "FOLLOW_WHOLE_SYSTEM_STORE_REQUIRED";
inline constexpr Code followUserRequired             = "FOLLOW_USER_REQUIRED";
inline constexpr Code followUserUnknown              = "FOLLOW_USER_UNKNOWN";
inline constexpr Code followHomeForeign              = "FOLLOW_HOME_OWNED_BY_ANOTHER_USER";
inline constexpr Code followProfileLink              = "FOLLOW_PROFILE_PATH_IS_LINK";
inline constexpr Code followDatabaseInUse            = "FOLLOW_DATABASE_IN_USE_BY_WRITER";
inline constexpr Code followDatabaseInvalid          = "FOLLOW_DATABASE_INVALID";
inline constexpr Code followPolicyDirectoryUnsafe    = "FOLLOW_POLICY_DIRECTORY_UNSAFE";
inline constexpr Code followPolicyFileUnsafe         = "FOLLOW_POLICY_FILE_UNSAFE";
inline constexpr Code followPolicyFileInvalid        = "FOLLOW_POLICY_FILE_INVALID";
inline constexpr Code followFileForeign              = "FOLLOW_FILE_EXISTS_NOT_WRITTEN_BY_FOLLOW";
inline constexpr Code followTrustModuleMissing       = "FOLLOW_TRUST_MODULE_MISSING";
inline constexpr Code followUtilityFailed            = "FOLLOW_UTILITY_FAILED";
inline constexpr Code followLedgerInvalid            = "FOLLOW_LEDGER_INVALID";
inline constexpr Code followRequiresRoot             = "FOLLOW_REQUIRES_ROOT";

// clang-format on

}  // namespace vexa
