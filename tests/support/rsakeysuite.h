#pragma once
// A test suite that shares one RSA key pair in files, made once in a
// temporary folder for all its tests (key generation is the slow part).
//
//   class PresharedReader : public support::RSAKeySuite {};
//   TEST_F(PresharedReader, ...) { ... files_.public_pem ... }

#include <gtest/gtest.h>

#include "support/rsakeys.h"
#include "support/tempdir.h"

namespace sealpost::support {

class RSAKeySuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto files = MakeRSAKeyFiles(*dir_, "svc");
    ASSERT_TRUE(files);
    files_ = *files;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline RSAKeyFiles files_;
};

}  // namespace sealpost::support
