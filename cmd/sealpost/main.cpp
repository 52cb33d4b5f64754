#include "log/logger.h"

int main(int, char**) {
  sealpost::log::Errorf("No proxy is enabled. Terminating.");
  return 0;
}
