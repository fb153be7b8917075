/*
 * Creates Ed25519 signing keys and signs catalog files with them. generateKey writes a new key as
 * a PKCS#8 PEM file, encrypted with AES-256-CBC under a passphrase unless the caller asks for
 * none; signCatalog reads such a key through readPrivateKey, signs the catalog's exact bytes and
 * writes the raw 64-byte signature to a new file. Both return the public key as hex of its 32 raw
 * bytes. Passphrases come from a file's first line or the terminal and are held in Secret, which
 * zeroes its text when replaced or destroyed.
 */
#include "keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/path.hpp"
#include "catalog/catalog.hpp"
#include "catalog/input.hpp"
#include "crypto/hex.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/pem.hpp"
#include "output.hpp"

namespace vexa::tool {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Bounds passed to readRegular for a key file and a passphrase file.
constexpr std::int64_t keyFileBound = 16384;
constexpr std::int64_t passphraseFileBound = 4096;

// A passphrase that is wiped when it goes.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    // Copying is deleted so each passphrase has one owner; a move leaves the source emptied and
    // wiped.
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    ~Secret() { wipe(); }
    const std::string& text() const { return text_; }

private:
    void wipe() noexcept {
        if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
        text_.clear();
    }
    std::string text_;
};

// OpenSSL's reason when it gives none.
constexpr std::string_view unknownFailure = "unknown OpenSSL failure";

Result<Secret> readPassphraseFile(const std::string& path) {
    auto bytes = readRegular(path, passphraseFileBound);
    if (!bytes) return fail(path, bytes.error());
    // The file bytes and the whole text are zeroed once the first line has been taken from them.
    std::string text{asText(*bytes)};
    OPENSSL_cleanse(bytes->data(), bytes->size());
    // Without a newline, find gives npos and the whole file is the line; "pw\r\nrest" becomes
    // "pw\r" here and "pw" once the carriage return is dropped below.
    Secret secret{text.substr(0, text.find('\n'))};
    OPENSSL_cleanse(text.data(), text.size());
    std::string line = secret.text();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Secret trimmed{std::move(line)};
    if (trimmed.text().empty()) return fail(path + ": the passphrase (the file's first line) is empty");
    return trimmed;
}

// The passphrase from the file, or from the terminal (asked twice when
// `confirm`), or nothing when there is no terminal to ask on.
Result<Secret> obtainPassphrase(const Passphrase& source, const std::string& keyPath, bool confirm) {
    // A passphrase file takes precedence, even when stdin is a terminal.
    if (!source.file.empty()) return readPassphraseFile(source.file);
    if (::isatty(STDIN_FILENO) == 0) {
        return fail(keyPath + ": a passphrase is needed: give --passphrase-file FILE or run on a terminal" +
                    (confirm ? ", or --no-passphrase to store the key unencrypted" : ""));
    }
    std::array<char, 1024> buffer{};
    const std::string prompt = "Passphrase for " + keyPath + ": ";
    // With verify set to 1 OpenSSL prompts twice and fails on a mismatch; the 1024-byte buffer
    // bounds the passphrase's length.
    const int rc = EVP_read_pw_string(buffer.data(), static_cast<int>(buffer.size()), prompt.c_str(), confirm ? 1 : 0);
    Secret secret{std::string(buffer.data())};
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (rc != 0) return fail(keyPath + ": no passphrase was read (or the two did not match)");
    if (secret.text().empty()) return fail(keyPath + ": the passphrase is empty");
    return secret;
}

Result<std::string> publicKeyHex(EVP_PKEY* key) {
    std::array<std::uint8_t, 32> raw{};
    std::size_t size = raw.size();
    // An Ed25519 public key is 32 bytes, so any other size is refused; the hex form is 64
    // characters.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        return fail("cannot read the public key: " + opensslReason(unknownFailure));
    }
    return encodeHex(raw);
}

Result<PKey> readPrivateKey(const std::string& path, const Passphrase& source) {
    auto bytes = readRegular(path, keyFileBound);
    if (!bytes) return fail(path, bytes.error());
    const auto block = decodePem(*bytes);
    // A file that is not PEM, or whose block is neither type, gets the same message.
    if (!block || (block->Block.Type != "PRIVATE KEY" && block->Block.Type != "ENCRYPTED PRIVATE KEY")) {
        return fail(path + ": not a PKCS#8 PEM private key");
    }
    Secret passphrase;
    // Asked for only when the key is encrypted, and without confirmation, as no new passphrase is
    // being set.
    if (block->Block.Type == "ENCRYPTED PRIVATE KEY") {
        auto obtained = obtainPassphrase(source, path, false);
        if (!obtained) return fail(obtained.error());
        passphrase = Secret{std::string(obtained->text())};
    }
    Bio bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())), BIO_free);
    if (!bio) return fail(path + ": " + opensslReason(unknownFailure));
    // An unencrypted key is read with an empty passphrase, which OpenSSL
    // never asks for; it never prompts on its own.
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase.text().c_str())),
             EVP_PKEY_free);
    // The key file's bytes are zeroed once OpenSSL has parsed them, before any error is returned.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) {
        return fail(path + ": cannot read the private key" +
                    (passphrase.text().empty() ? std::string() : " (wrong passphrase?)") + ": " +
                    opensslReason(unknownFailure));
    }
    // Any other key type OpenSSL can read, such as RSA, is refused, since signing here expects
    // Ed25519.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(path + ": not an Ed25519 key");
    return key;
}

// Whether anything, a dangling link included, has this name.
bool taken(const std::string& path) {
    // lstat does not follow links, so a symlink to nothing still counts as taken.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

Result<std::string> generateKey(const std::string& out, const Passphrase& passphrase) {
    auto path = absolutePath(out);
    if (!path) return fail(path.error());
    // Fail before asking for a passphrase when the name is taken.
    if (taken(*path)) return failSystem("create", *path, EEXIST);

    Secret secret;
    // With `none` nothing is asked and the key is written unencrypted.
    if (!passphrase.none) {
        auto obtained = obtainPassphrase(passphrase, *path, true);
        if (!obtained) return fail(obtained.error());
        secret = Secret{std::string(obtained->text())};
    }

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        return fail("cannot generate an Ed25519 key: " + opensslReason(unknownFailure));
    }
    PKey key(raw, EVP_PKEY_free);

    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    // A null cipher and passphrase make OpenSSL write a PRIVATE KEY block; otherwise it writes an
    // ENCRYPTED PRIVATE KEY block, for which readPrivateKey asks a passphrase.
    const EVP_CIPHER* cipher = passphrase.none ? nullptr : EVP_aes_256_cbc();
    const int written = bio ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), cipher,
                                                            passphrase.none ? nullptr : secret.text().c_str(),
                                                            static_cast<int>(secret.text().size()), nullptr, nullptr)
                            : 0;
    if (written != 1) return fail("cannot encode the key: " + opensslReason(unknownFailure));
    char* pem = nullptr;
    // The pointer stays owned by the BIO; `data` copies the PEM text out so it can be written and
    // then zeroed.
    const long size = BIO_get_mem_data(bio.get(), &pem);
    Bytes data(pem, pem + size);
    // Mode 0600 keeps the private key readable and writable only by its owner.
    auto stored = writeNewFile(*path, data, 0600);
    OPENSSL_cleanse(data.data(), data.size());
    if (!stored) return fail(stored.error());
    return publicKeyHex(key.get());
}

Result<std::string> signCatalog(const std::string& catalogPath, const std::string& keyPath, const std::string& out,
                                const Passphrase& passphrase) {
    auto catalog = absolutePath(catalogPath);
    if (!catalog) return fail(catalog.error());
    auto target = absolutePath(out);
    if (!target) return fail(target.error());
    // Checked before the catalog or key is read, so a taken name fails without a passphrase
    // prompt.
    if (taken(*target)) return failSystem("create", *target, EEXIST);

    // The same bound as the installer's: a catalog it would not read is not signed.
    auto bytes = readRegular(*catalog, catalogBound);
    if (!bytes) return fail(*catalog, bytes.error());
    auto keyFile = absolutePath(keyPath);
    if (!keyFile) return fail(keyFile.error());
    auto key = readPrivateKey(*keyFile, passphrase);
    if (!key) return fail(key.error());

    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs the message in one pass with no separate digest, hence the null digest at init
    // and the single EVP_DigestSign call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, bytes->data(), bytes->size()) != 1 ||
        size != signature.size()) {
        return fail(*keyFile + ": cannot sign: " + opensslReason(unknownFailure));
    }
    auto publicKey = publicKeyHex(key->get());
    if (!publicKey) return fail(publicKey.error());
    // The file holds the 64 raw signature bytes and is created only after signing succeeded.
    if (auto written = writeNewFile(*target, signature, 0644); !written) return fail(written.error());
    return publicKey;
}

}  // namespace vexa::tool
