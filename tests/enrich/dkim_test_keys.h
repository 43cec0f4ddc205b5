// Real DKIM public keys made with OpenSSL for tests (RSA of 512 to 4,096 bits, Ed25519, EC), and zone lines for them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vk::testing {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline std::string base64(const std::vector<unsigned char>& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(),
                                                        static_cast<int>(der.size()))));
    return out;
}

// The p= value a signer publishes for `key`: its SubjectPublicKeyInfo, or for Ed25519 the bare 32 bytes.
inline std::string public_key(EVP_PKEY* key, bool raw = false) {
    std::vector<unsigned char> der;
    if (raw) {
        std::size_t n = 0;
        EVP_PKEY_get_raw_public_key(key, nullptr, &n);
        der.resize(n);
        EVP_PKEY_get_raw_public_key(key, der.data(), &n);
    } else {
        der.resize(static_cast<std::size_t>(i2d_PUBKEY(key, nullptr)));
        unsigned char* at = der.data();
        i2d_PUBKEY(key, &at);
    }
    return base64(der);
}

// Keys are made once: a 2,048-bit one takes a moment.
inline const std::map<std::string, std::string>& keys() {
    static const std::map<std::string, std::string> made = [] {
        std::map<std::string, std::string> m;
        for (unsigned bits : {512u, 1024u, 2048u, 4096u}) {
            Key k(EVP_RSA_gen(bits), &EVP_PKEY_free);
            m["rsa" + std::to_string(bits)] = public_key(k.get());
        }
        Key ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
        m["ed25519"] = public_key(ed.get(), true);
        m["ed25519-spki"] = public_key(ed.get());
        Key ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
        m["ec"] = public_key(ec.get());
        return m;
    }();
    return made;
}

// A zone line with `record` split into the 255-byte strings a TXT record is made of.
inline std::string txt_line(const std::string& name, const std::string& record) {
    std::string line = name + " TXT";
    for (std::size_t at = 0; at < record.size(); at += 200) line += " \"" + record.substr(at, 200) + "\"";
    return line + "\n";
}

}  // namespace vk::testing
