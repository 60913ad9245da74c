// MD5 digests through OpenSSL's EVP interface, with the begin / update /
// finish shape and the error state (code and message) the relay account
// derivation expects. The error state stays in the object; callers look at it
// when they care.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace lw {

class Md5Hasher {
 public:
  Md5Hasher() = default;
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  bool Begin();
  bool Update(const void* bytes, size_t length);
  bool Finish();

  const std::vector<uint8_t>& Digest() const { return digest_; }
  uint32_t ErrorCode() const { return errorCode_; }
  const std::string& ErrorMessage() const { return errorMessage_; }

 private:
  bool Fail(const char* message);

  EVP_MD_CTX* context_ = nullptr;
  std::vector<uint8_t> digest_;
  uint32_t errorCode_ = 0;
  std::string errorMessage_;
};

}  // namespace lw
