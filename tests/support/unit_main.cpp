// The unit tests' main. As at the client's start-up, the TLS stack is initialised on the main
// thread before any test can start a worker that uses it.
#include <gtest/gtest.h>

#include "net/https.h"

int main(int argc, char** argv) {
  net::https::global_init();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
