// This installation's identity on the network: an EC P-256 key and a self-signed certificate
// in the keys folder, named by the certificate's fingerprint.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace remote {

struct Identity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  std::string fingerprint;
};

// The keys folder: option when given, else $LUMPLG_KEYS, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/lumplugin/keys. Throws RemoteError when none can be named.
std::filesystem::path KeysFolder(const std::string& option);

std::filesystem::path CertificateFile(const std::filesystem::path& folder);
std::filesystem::path KeyFile(const std::filesystem::path& folder);

// Makes a new key and a certificate valid for 10 years in folder, unless both are there already;
// true when it made them. The key file is its user's alone from its creation on. Throws
// RemoteError, also for a folder that holds one of the two files without the other.
bool MakeIdentity(const std::filesystem::path& folder);

// Reads the folder's key and certificate; throws RemoteError for a key file that its group or
// others may read, a key that is not the certificate's, or a file that cannot be read.
Identity LoadIdentity(const std::filesystem::path& folder);

// "SHA256:" and the 64 lower-case hex digits of the DER form's SHA-256.
std::string FingerprintOf(X509* certificate);
// Whether text has that form.
bool IsFingerprint(std::string_view text);

}  // namespace remote
