/*
 * Computes an MD5 digest in three calls: Begin creates and initialises the OpenSSL context, Update
 * feeds bytes, and Finish stores the digest. Every failure goes through Fail, which records the
 * OpenSSL error code and a message and returns false.
 */
#include "platform/md5.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace lw {

Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(context_); }

bool Md5Hasher::Fail(const char* message) {
  // The library's own error code stands in for the platform's last error.
  errorCode_ = static_cast<uint32_t>(ERR_get_error());
  errorMessage_ = message;
  return false;
}

bool Md5Hasher::Begin() {
  // The context is freed only by the destructor or a failed initialisation, so a second Begin on
  // the same object is refused, even after Finish.
  if (context_) return Fail("Cryptographic provider already acquired!");
  context_ = EVP_MD_CTX_new();
  if (!context_) return Fail("Failed to acquire cryptographic context.");
  if (EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
    return Fail("Failed to acquire cryptographic context.");
  }
  return true;
}

bool Md5Hasher::Update(const void* bytes, size_t length) {
  if (!context_) return Fail("Cryptographic provider not acquired!");
  if (EVP_DigestUpdate(context_, bytes, length) != 1) return Fail("Updating hash failed!");
  return true;
}

bool Md5Hasher::Finish() {
  if (!context_) return Fail("Cryptographic provider not acquired!");
  int size = EVP_MD_CTX_get_size(context_);
  if (size <= 0) return Fail("Failed computing hash length!");
  std::vector<uint8_t> digest(static_cast<size_t>(size));
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &written) != 1)
    return Fail("Failed retrieving hash value!");
  // The length OpenSSL reports as written is kept, so Digest holds exactly the digest bytes (16
  // for MD5).
  digest.resize(written);
  digest_ = std::move(digest);
  return true;
}

}  // namespace lw
