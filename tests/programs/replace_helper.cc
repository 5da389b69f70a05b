// A program for the replacement tests, in two roles. Run as
//   replace_helper replace PROGRAM IMAGE
// it replaces PROGRAM with the bytes of the file IMAGE through the executable
// replacer, as the self-update does, prints both errors and ends with status
// 0 only when both are empty. Run any other way it prints "started" and ends
// with status 0, so that a copy of it can stand as the program being replaced
// and a fresh start of that copy shows that the file is a whole executable.
#include <fstream>
#include <iostream>
#include <string>

#include "platform/replacer.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "replace") {
    std::ifstream image(argv[3], std::ios::binary);
    if (!image) {
      std::cout << "cannot read " << argv[3] << "\n";
      return 2;
    }
    platform::ExecutableReplacer replacer(platform::PathResult{argv[2], platform::Error()});
    platform::ExecutableReplacer::ReplaceResult result = replacer.Replace(image);
    std::cout << "err: " << result.err.message() << "\n"
              << "rollback_err: " << result.rollback_err.message() << "\n";
    return result.err.ok() && result.rollback_err.ok() ? 0 : 1;
  }
  std::cout << "started\n";
  return 0;
}
