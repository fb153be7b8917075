/*
 * Reports, for each catalog certificate, its parsed algorithms and expiry, whether the snapshot
 * holds its role-and-digest key, and whether the ledger records that key as added. It also lists
 * store inventory candidates whose digests the catalog lacks. Both functions only read their
 * arguments.
 */
#include "engine/observe.hpp"

#include <set>
#include <string>

namespace vexa {

std::vector<CertificateObservation> observe(const VerifiedCatalog& catalog, const SnapshotMap& snapshot,
                                            const Ledger& ledger) {
    std::vector<CertificateObservation> observations;
    observations.reserve(catalog.Certificates.size());
    for (const Certificate& certificate : catalog.Certificates) {
        // Role.value() throws std::bad_optional_access for a certificate without a role, so every
        // catalog certificate needs one.
        const std::string key = entryKey(certificate.Role.value(), certificate.SHA256);
        CertificateObservation o;
        o.ID = certificate.ID;
        o.SHA256 = certificate.SHA256;
        o.Role = certificate.Role;
        // Every certificate of a verified catalog was parsed.
        if (certificate.Parsed) {
            o.PublicKeyAlgorithm = certificate.Parsed->publicKeyAlgorithm();
            o.SignatureAlgorithm = certificate.Parsed->signatureAlgorithm();
            o.NotAfter = certificate.Parsed->notAfter();
        }
        // Only certificates whose signature was checked against their issuer
        // get into a verified catalog.
        o.CryptographicIssuerVerified = true;
        o.NativeSignatureSupport = nativeSignatureSupportNotTested;
        o.Present = snapshot.contains(key);
        // With no ledger entries at all, Managed keeps the default of CertificateObservation.
        if (ledger.Entries) {
            const auto managed = ledger.Entries->find(key);
            o.Managed = managed != ledger.Entries->end() && managed->second.State == EntryState::added;
        }
        o.EffectiveConsumerTrust = effectiveConsumerTrustNotTested;
        observations.push_back(std::move(o));
    }
    return observations;
}

std::vector<LegacyCandidate> unrecognized(const VerifiedCatalog& catalog, const Store& store) {
    std::vector<LegacyCandidate> result;
    // Only stores that also implement InventoryReporter keep an inventory; any other store yields
    // an empty list.
    const auto* reporter = dynamic_cast<const InventoryReporter*>(&store);
    if (reporter == nullptr) return result;

    std::set<std::string, std::less<>> known;
    for (const Certificate& certificate : catalog.Certificates) known.insert(certificate.SHA256);
    for (LegacyCandidate& candidate : reporter->InventoryCandidates()) {
        // Seeding the set with catalog digests lets one insert both filter and deduplicate:
        // catalog {A} with candidates A, B, B gives just B.
        if (!known.insert(candidate.SHA256).second) continue;
        result.push_back(std::move(candidate));
    }
    return result;
}

}  // namespace vexa
