/*
 * Reads the certificates of a Java keystore and reports which asked certificates it holds.
 * readKeystore picks the format from the first four bytes. JKS and JCEKS are parsed by hand
 * through a bounds-checked Cursor, and their SHA-1 integrity digest is checked with the password.
 * Anything else goes to OpenSSL as PKCS#12, with the MAC verified and encrypted contents decrypted
 * using the same password. Both parsers yield KeystoreEntry values, and readKeystoreFile matches
 * each entry's SHA-256 against the asked list to fill a Reading.
 */
#include "probe/keystore.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/codes.hpp"
#include "crypto/sha256.hpp"

namespace vexa::probe {
namespace {

// The first four bytes of a JKS and a JCEKS store; readKeystore compares the same bytes one at a
// time.
constexpr std::uint32_t jksMagic = 0xFEEDFEEDU;
constexpr std::uint32_t jceksMagic = 0xCECECECEU;
// Entry tags in the JKS body; readJks refuses any other tag as an unsupported entry type.
constexpr std::uint32_t privateKeyTag = 1;
constexpr std::uint32_t trustedCertTag = 2;
constexpr std::size_t sha1Size = 20;
// What the format mixes into its integrity digest after the password.
constexpr std::string_view digestWhitener = "Mighty Aphrodite";
// Java's attribute marking a PKCS#12 certificate bag as a trusted certificate.
constexpr const char* trustedKeyUsageOid = "2.16.840.1.113894.746875.1.1";

// Big-endian fields read from the front of the data; every read is bounded.
class Cursor {
public:
    explicit Cursor(ByteView data) : data_(data) {}

    // Reads `width` bytes as one big-endian number; for example 00 00 00 02 with width 4 gives 2.
    // pos_ never exceeds data_.size(), so the subtraction cannot wrap, and a short read consumes
    // nothing. Callers use widths 2, 4 and 8.
    std::optional<std::uint64_t> number(std::size_t width) {
        if (data_.size() - pos_ < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8U) | data_[pos_ + i];
        pos_ += width;
        return value;
    }
    // count is a 64-bit value taken from the file. It is compared with the remaining size before
    // the cast, so a huge count cannot be truncated into a small one.
    std::optional<ByteView> bytes(std::uint64_t count) {
        if (data_.size() - pos_ < count) return std::nullopt;
        ByteView out = data_.subspan(pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return out;
    }
    // A length-prefixed (u16) string, as Java's writeUTF writes it.
    std::optional<std::string> utf() {
        // The bytes are copied into the string unchanged, with no check or conversion of their
        // encoding.
        auto length = number(2);
        if (!length) return std::nullopt;
        auto text = bytes(*length);
        if (!text) return std::nullopt;
        return std::string(text->begin(), text->end());
    }
    // A certificate: its type (version 2 only) and u32-prefixed bytes.
    std::optional<ByteView> certificate(std::uint64_t version) {
        // In version 2 a certificate-type string comes before each certificate; it is read and
        // discarded, and a cut-off type string fails like any other truncation.
        if (version == 2 && !utf()) return std::nullopt;
        auto length = number(4);
        if (!length) return std::nullopt;
        return bytes(*length);
    }
    // readJks uses this to mark where the body covered by the digest ends.
    std::size_t position() const noexcept { return pos_; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// The password's characters as UTF-16 code units, big-endian, as the format
// feeds them to its digest.
Bytes utf16BigEndian(std::string_view text) {
    // Decodes UTF-8 by its lead byte (below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
    // four) and keeps only the payload bits; the mask 0x3F >> (length-1) gives 0x1F, 0x0F or 0x07.
    // Example: "é" is C3 A9, so 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9, written as 00
    // E9. A sequence cut off at the end uses only the bytes present.
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t point = length == 1 ? lead : lead & (0x3FU >> (length - 1));
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            point = (point << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        }
        i += length;
        auto unit = [&out](std::uint32_t u) {
            out.push_back(static_cast<std::uint8_t>(u >> 8U));
            out.push_back(static_cast<std::uint8_t>(u & 0xFFU));
        };
        // Code points above 0xFFFF become a surrogate pair: for U+1F600, 0x1F600 - 0x10000 =
        // 0xF600, giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            unit(0xD800U + (point >> 10U));
            unit(0xDC00U + (point & 0x3FFU));
        } else {
            unit(point);
        }
    }
    return out;
}

// The digest is SHA-1 over the password as UTF-16BE, then the whitener text, then the body. Any
// OpenSSL failure counts as a mismatch. Because std::equal is given both ranges, `stored` must
// also be exactly 20 bytes long.
bool digestMatches(ByteView body, ByteView stored, std::string_view password) {
    const Bytes pw = utf16BigEndian(password);
    std::array<unsigned char, sha1Size> computed{};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), pw.data(), pw.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), digestWhitener.data(), digestWhitener.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), body.data(), body.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), computed.data(), &size) != 1 || size != sha1Size) {
        return false;
    }
    return std::equal(computed.begin(), computed.end(), stored.begin(), stored.end());
}

// One deleter type with an overload per OpenSSL object, so each unique_ptr here frees its object
// with the matching OpenSSL call; the stack overloads also free the stack's elements.
struct P12Deleter {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

// Only X.509 certificate bags are taken; other bags are skipped. Each certificate is re-encoded to
// DER by i2d_X509, which allocates the buffer that is copied and then freed. A certificate bag
// that does not parse or encode fails the whole read instead of being skipped.
Status collectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const ASN1_OBJECT* trustedUsage,
                   std::vector<KeystoreEntry>& entries) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_certBag || PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
            continue;
        }
        const std::unique_ptr<X509, P12Deleter> cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert) return fail(std::string(keystoreFormatUnsupported) + ": certificate bag does not parse");
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert.get(), &der);
        if (length <= 0) return fail(std::string(keystoreFormatUnsupported) + ": certificate bag does not encode");
        KeystoreEntry entry;
        entry.der.assign(der, der + length);
        OPENSSL_free(der);
        const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
        // An entry counts as trusted when the bag carries Java's trusted-key-usage attribute,
        // whatever the attribute's value.
        entry.trusted = attributes != nullptr && X509at_get_attr_by_OBJ(attributes, trustedUsage, -1) >= 0;
        // The friendly name becomes the alias only when it is a BMPString; otherwise the alias
        // stays empty.
        if (const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
            name != nullptr && name->type == V_ASN1_BMPSTRING) {
            char* utf8 = OPENSSL_uni2utf8(name->value.bmpstring->data, name->value.bmpstring->length);
            if (utf8 != nullptr) entry.alias = utf8;
            OPENSSL_free(utf8);
        }
        entries.push_back(std::move(entry));
    }
    return {};
}

}  // namespace

// Layout: magic, version and entry count as u32; then each entry as tag, alias, an 8-byte field
// that is skipped, and its body; then a 20-byte digest that must end the data. A large count with
// little data cannot loop for long, because each entry consumes at least 14 bytes and parsing
// stops at the first truncation.
Result<std::vector<KeystoreEntry>> readJks(ByteView data, std::string_view password) {
    Cursor in(data);
    const auto magic = in.number(4);
    const auto version = in.number(4);
    const auto count = in.number(4);
    if (!magic || !version || !count) return fail(keystoreTruncated);
    if (*magic != jksMagic && *magic != jceksMagic) {
        return fail(std::string(keystoreFormatUnsupported) + ": not a JKS keystore");
    }
    if (*version != 1 && *version != 2) {
        return fail(std::string(keystoreFormatUnsupported) + ": version " + std::to_string(*version));
    }
    std::vector<KeystoreEntry> entries;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto tag = in.number(4);
        auto alias = in.utf();
        if (!tag || !alias || !in.number(8)) return fail(keystoreTruncated);
        if (*tag == trustedCertTag) {
            const auto der = in.certificate(*version);
            if (!der) return fail(keystoreTruncated);
            entries.push_back({.alias = std::move(*alias), .trusted = true, .der = Bytes(der->begin(), der->end())});
        } else if (*tag == privateKeyTag) {
            const auto keyLength = in.number(4);
            if (!keyLength || !in.bytes(*keyLength)) return fail(keystoreTruncated);
            const auto chain = in.number(4);
            if (!chain) return fail(keystoreTruncated);
            for (std::uint64_t k = 0; k < *chain; ++k) {
                const auto der = in.certificate(*version);
                if (!der) return fail(keystoreTruncated);
                entries.push_back({.alias = *alias, .trusted = false, .der = Bytes(der->begin(), der->end())});
            }
        } else {
            return fail(std::string(keystoreFormatUnsupported) + ": entry type " + std::to_string(*tag));
        }
    }
    // The digest covers everything before the stored digest, including the header.
    const std::size_t bodyEnd = in.position();
    const auto stored = in.bytes(sha1Size);
    if (!stored) return fail(keystoreTruncated);
    if (in.position() != data.size()) return fail(std::string(keystoreFormatUnsupported) + ": data after the digest");
    // The digest is checked only after the whole structure has parsed, so a truncated store
    // reports truncation even when the password is wrong.
    if (!digestMatches(data.first(bodyEnd), *stored, password)) return fail(keystoreDigestMismatch);
    return entries;
}

// d2i_PKCS12 advances p, and requiring p to land exactly at the end refuses trailing bytes. A
// store without a MAC is read with no integrity check. Plain data safes are unpacked directly.
// Encrypted safes are decrypted with the password, and a failure there is reported as a password
// or integrity error. Safes of other types are skipped.
Result<std::vector<KeystoreEntry>> readPkcs12(ByteView data, std::string_view password) {
    const unsigned char* p = data.data();
    const std::unique_ptr<PKCS12, P12Deleter> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12 || p != data.data() + data.size()) {
        return fail(std::string(keystoreFormatUnsupported) + ": not a PKCS#12 keystore");
    }
    const std::string pw(password);
    const int pwLength = static_cast<int>(pw.size());
    if (PKCS12_mac_present(p12.get()) == 1 && PKCS12_verify_mac(p12.get(), pw.c_str(), pwLength) != 1) {
        return fail(keystorePasswordOrIntegrityInvalid);
    }
    const std::unique_ptr<STACK_OF(PKCS7), P12Deleter> safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) return fail(std::string(keystoreFormatUnsupported) + ": no readable contents");
    // Passing 1 makes OBJ_txt2obj accept only the numeric form of the OID. The object is built
    // once per read and shared by all bags.
    const std::unique_ptr<ASN1_OBJECT, P12Deleter> trustedUsage(OBJ_txt2obj(trustedKeyUsageOid, 1));
    if (!trustedUsage) return fail(std::string(keystoreFormatUnsupported) + ": OpenSSL lacks object identifiers");
    std::vector<KeystoreEntry> entries;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), P12Deleter> bags;
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(safe));
        } else if (type == NID_pkcs7_encrypted) {
            bags.reset(PKCS12_unpack_p7encdata(safe, pw.c_str(), pwLength));
            if (!bags) return fail(keystorePasswordOrIntegrityInvalid);
        } else {
            continue;
        }
        if (!bags) return fail(std::string(keystoreFormatUnsupported) + ": unreadable contents");
        if (auto collected = collectBags(bags.get(), trustedUsage.get(), entries); !collected) {
            return fail(collected.error());
        }
    }
    return entries;
}

// Only the two magics select JKS; any other data of at least four bytes goes to readPkcs12, which
// refuses it if it is not PKCS#12. Data shorter than four bytes is reported as truncated.
Result<std::vector<KeystoreEntry>> readKeystore(ByteView data, std::string_view password) {
    if (data.size() >= 4 && ((data[0] == 0xFE && data[1] == 0xED && data[2] == 0xFE && data[3] == 0xED) ||
                             (data[0] == 0xCE && data[1] == 0xCE && data[2] == 0xCE && data[3] == 0xCE))) {
        return readJks(data, password);
    }
    if (data.size() < 4) return fail(keystoreTruncated);
    return readPkcs12(data, password);
}

// Each entry's DER digest is compared with every asked entry's SHA256 text. A trusted entry makes
// the holding anchor and records its alias. A certificate from a key chain makes it held only
// while it is still absent, so held never replaces anchor, whatever the entry order. When several
// trusted entries share a certificate, the last alias wins. A read or parse failure yields an
// unreadable Reading carrying the error text.
Reading readKeystoreFile(const std::string& path, std::string_view password, AskedList asked) {
    auto content = fs::readFile(path, keystoreBound);
    if (!content) return Reading::failed(StoreState::unreadable, content.error().text());
    auto entries = readKeystore(ByteView(content->data), password);
    if (!entries) return Reading::failed(StoreState::unreadable, entries.error().text());
    Reading reading;
    for (const KeystoreEntry& entry : *entries) {
        const std::string sha256 = digest(entry.der);
        for (const Asked& a : asked) {
            if (a.SHA256 != sha256) continue;
            Holding& h = reading.holdings[a.SHA256];
            if (entry.trusted || h == Holding::absent) h = entry.trusted ? Holding::anchor : Holding::held;
            if (entry.trusted) reading.names[a.SHA256] = entry.alias;
        }
    }
    return reading;
}

}  // namespace vexa::probe
