// Closed vocabularies: every text of every vocabulary parses to its value and
// writes back as the same text; any other text is unknown, and a Word keeps
// it as written, through the strict decoder and the writer alike.
#include "base/vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/scope.hpp"
#include "catalog/catalog.hpp"
#include "crypto/x509.hpp"
#include "record/json_read.hpp"
#include "record/json_write.hpp"
#include "record/shared_records.hpp"
#include "state/ledger_records.hpp"

namespace vexa {
namespace {

// Checks one vocabulary against the full list of its texts; the size check comes first, so a text
// added to the vocabulary but missing from this list fails the test.
template <Vocabulary E>
void expectTable(const std::vector<std::pair<E, std::string>>& expected) {
    // The table holds exactly these texts, each once.
    ASSERT_EQ(terms(E::unknown).size(), expected.size());
    for (const auto& [value, text] : expected) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseTerm<E>(text), value);
        EXPECT_EQ(termText(value), text);
        // A Word parsed from a known text compares equal to the value and still gives back the
        // text it was parsed from.
        const Word<E> word = Word<E>::parse(text);
        EXPECT_EQ(word, value);
        EXPECT_EQ(word.text(), text);
        // Near misses are other words.
        std::string upper = text;
        // Flipping bit 0x20 changes the case of an ASCII letter, so standard becomes Standard and
        // RSA becomes rSA; every text listed here starts with a letter.
        upper[0] = static_cast<char>(upper[0] ^ 0x20);
        EXPECT_EQ(parseTerm<E>(upper), E::unknown);
        // A trailing space and a dropped last character, such as pq for pqc, must both be unknown,
        // so matching is exact and never by prefix.
        EXPECT_EQ(parseTerm<E>(text + " "), E::unknown);
        EXPECT_EQ(parseTerm<E>(text.substr(0, text.size() - 1)), E::unknown);
    }
    EXPECT_EQ(parseTerm<E>(""), E::unknown);
    // The empty text belongs to no value, and unknown writes as the empty text.
    EXPECT_EQ(termText(E::unknown), "");
}

TEST(Vocabulary, EveryTextParsesToItsValueAndWritesBackTheSame) {
    // Scope::automatic writes as auto, so a text need not match the name of its enumerator.
    expectTable<Scope>({{Scope::automatic, "auto"}, {Scope::system, "system"}, {Scope::user, "user"}});
    expectTable<Profile>({{Profile::standard, "standard"}, {Profile::pqc, "pqc"}});
    expectTable<Role>({{Role::root, "root"}, {Role::intermediate, "intermediate"}});
    expectTable<Lifecycle>({{Lifecycle::active, "active"},
                            {Lifecycle::retainedLegacy, "retained_legacy"},
                            {Lifecycle::retired, "retired"}});
    expectTable<EntryState>({{EntryState::addPrepared, "add_prepared"},
                             {EntryState::added, "added"},
                             {EntryState::removePrepared, "remove_prepared"},
                             {EntryState::removed, "removed"}});
    expectTable<ActionKind>({{ActionKind::add, "add"},
                             {ActionKind::keep, "keep"},
                             {ActionKind::remove, "remove"},
                             {ActionKind::preserve, "preserve"}});
    expectTable<ActionResult>({{ActionResult::verified, "verified"},
                               {ActionResult::preserved, "preserved"},
                               {ActionResult::uncertainNotReplayed, "uncertain_not_replayed"}});
    expectTable<ReceiptStatus>({{ReceiptStatus::failed, "failed"},
                                {ReceiptStatus::verified, "verified"},
                                {ReceiptStatus::planned, "planned"},
                                {ReceiptStatus::completed, "completed"}});
    expectTable<Authority>(
        {{Authority::pin, "exact_sha256_pin"}, {Authority::pinAndEd25519, "exact_sha256_pin_and_ed25519"}});
    // KeyAlgorithm and SignatureAlgorithm both use the text Ed25519; each vocabulary is parsed on
    // its own, so the shared text causes no clash.
    expectTable<x509::KeyAlgorithm>({{x509::KeyAlgorithm::rsa, "RSA"},
                                     {x509::KeyAlgorithm::dsa, "DSA"},
                                     {x509::KeyAlgorithm::ecdsa, "ECDSA"},
                                     {x509::KeyAlgorithm::ed25519, "Ed25519"},
                                     {x509::KeyAlgorithm::mlDsa, "ML-DSA"}});
    using S = x509::SignatureAlgorithm;
    // MD5-RSA, SHA1-RSA, ECDSA-SHA1, DSA-SHA1 and DSA-SHA256 are the same texts the Mozilla roots
    // test expects in its refusal messages.
    expectTable<S>({{S::md5Rsa, "MD5-RSA"},
                    {S::sha1Rsa, "SHA1-RSA"},
                    {S::sha256Rsa, "SHA256-RSA"},
                    {S::sha384Rsa, "SHA384-RSA"},
                    {S::sha512Rsa, "SHA512-RSA"},
                    {S::dsaSha1, "DSA-SHA1"},
                    {S::dsaSha256, "DSA-SHA256"},
                    {S::ecdsaSha1, "ECDSA-SHA1"},
                    {S::ecdsaSha256, "ECDSA-SHA256"},
                    {S::ecdsaSha384, "ECDSA-SHA384"},
                    {S::ecdsaSha512, "ECDSA-SHA512"},
                    {S::sha256RsaPss, "SHA256-RSAPSS"},
                    {S::sha384RsaPss, "SHA384-RSAPSS"},
                    {S::sha512RsaPss, "SHA512-RSAPSS"},
                    {S::ed25519, "Ed25519"},
                    {S::mlDsa44, "ML-DSA-44"},
                    {S::mlDsa65, "ML-DSA-65"},
                    {S::mlDsa87, "ML-DSA-87"}});
    // RSASSA-PSS with other hashes has no name of its own: receipts write its NID.
    EXPECT_EQ(termText(S::rsaPssOther), "");
}

TEST(Vocabulary, WordKeepsAnyOtherTextAsWritten) {
    // A default-constructed Word is both empty and unknown.
    const Word<Profile> empty;
    EXPECT_EQ(empty, Profile::unknown);
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(empty.empty());

    for (const std::string& text :
         std::vector<std::string>{"PQC", "Standard", " standard", "x\n\"<y>", std::string("a\0b", 3)}) {
        SCOPED_TRACE(text);
        const Word<Profile> word = Word<Profile>::parse(text);
        EXPECT_EQ(word, Profile::unknown);
        EXPECT_EQ(word.text(), text);
        EXPECT_FALSE(word.empty());
        // Two other texts are different words, though both are unknown.
        EXPECT_FALSE(word == Word<Profile>::parse("other"));
    }
    // A Word built from a value equals one parsed from that value's text.
    EXPECT_EQ(Word<Profile>::parse("pqc"), Word<Profile>(Profile::pqc));
}

TEST(Vocabulary, DecoderAndWriterKeepWordsAndRefuseNothingThemselves) {
    // An elevated child's receipt may carry any text; the parent writes it back unchanged.
    const std::string child = R"({"status": "weird", "profile": "pqc", "store": {"scope": "System"},
        "actions": [{"role": "leaf", "action": "add", "result": ""}]})";
    Receipt receipt;
    // The strict decoder accepts an unknown status, a wrongly cased scope and a role outside the
    // vocabulary without failing, because these fields are Words that keep their text.
    ASSERT_TRUE(decodeClosed(child, receipt));
    EXPECT_EQ(receipt.Status, ReceiptStatus::unknown);
    EXPECT_EQ(receipt.Status.text(), "weird");
    EXPECT_EQ(receipt.Profile, Profile::pqc);
    EXPECT_EQ(receipt.Store.Scope.text(), "System");
    ASSERT_TRUE(receipt.Actions && receipt.Actions->size() == 1);
    const Action& action = receipt.Actions->front();
    EXPECT_EQ(action.Role.text(), "leaf");
    EXPECT_EQ(action.Action, ActionKind::add);
    // An empty string decodes to an empty Word, not to an error.
    EXPECT_TRUE(action.Result.empty());
    const std::string written = encodeJson(receipt);
    EXPECT_NE(written.find(R"("status": "weird")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("scope": "System")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("role": "leaf")"), std::string::npos) << written;
    // The writer repeats unknown texts exactly and leaves out a field whose Word is empty.
    EXPECT_EQ(written.find(R"("result")"), std::string::npos) << written;  // empty, so left out

    // A plain vocabulary value (the ledger's) becomes unknown for its check to refuse.
    Managed entry;
    // Managed's State holds a plain vocabulary value, not a Word, so Added decodes to unknown and
    // its text is lost.
    ASSERT_TRUE(decodeClosed(R"({"role": "root", "state": "Added"})", entry));
    EXPECT_EQ(entry.Role, Role::root);
    EXPECT_EQ(entry.State, EntryState::unknown);
    // Null leaves the value as it was; another kind is the usual wrong-kind error.
    entry.State = EntryState::added;
    // A JSON null is accepted and leaves the field untouched.
    ASSERT_TRUE(decodeClosed(R"({"state": null})", entry));
    EXPECT_EQ(entry.State, EntryState::added);
    const Status wrongKind = decodeClosed(R"({"state": 1})", entry);
    ASSERT_FALSE(wrongKind);
    // A plain string field, decoded from the same input, supplies the reference error text.
    struct TextOnly {
        std::string State;
        static constexpr auto jsonFields() { return std::tuple{field("state", &TextOnly::State)}; }
    } plain;
    const Status textWrongKind = decodeClosed(R"({"state": 1})", plain);
    ASSERT_FALSE(textWrongKind);
    // A number where a vocabulary text is expected fails with exactly the same text as it does for
    // a string field.
    EXPECT_EQ(wrongKind.error().text(), textWrongKind.error().text());
}

}  // namespace
}  // namespace vexa
