/*
 * Checks that bytes begin with an ELF header that matches this build. The identification bytes are
 * checked first, then the whole header is copied into the build's header type to read its machine
 * and type. The file check reads at most one header's worth of bytes and passes them to the same
 * image check.
 */
#include "platform/executable_image.h"

#include <elf.h>

#include <cstring>

#include "platform/file.h"

namespace platform {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#else
#error "the ELF machine of this build is not known"
#endif

#if __SIZEOF_POINTER__ == 8
using Header = Elf64_Ehdr;
constexpr unsigned char kClass = ELFCLASS64;
#else
using Header = Elf32_Ehdr;
constexpr unsigned char kClass = ELFCLASS32;
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

Error Refused(const std::string& reason) {
  return Error("not a program for this machine: " + reason);
}

}  // namespace

Error CheckExecutableImage(std::string_view image) {
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    return Refused("no ELF header");
  }
  if (static_cast<unsigned char>(image[EI_CLASS]) != kClass) return Refused("another ELF class");
  if (static_cast<unsigned char>(image[EI_DATA]) != kByteOrder) {
    return Refused("another byte order");
  }
  // Class and byte order lie within the first EI_NIDENT bytes, so a short image of another class
  // is refused for its class before this size check.
  if (image.size() < sizeof(Header)) return Refused("a cut ELF header");
  Header header;
  // Copied, not cast, because the view's bytes need not be aligned for the header type.
  std::memcpy(&header, image.data(), sizeof header);
  if (header.e_machine != kMachine) {
    return Refused("ELF machine " + std::to_string(header.e_machine) + ", this machine is " +
                   std::to_string(kMachine));
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return Refused("ELF type " + std::to_string(header.e_type) + " is not an executable");
  }
  return Error();
}

Error CheckExecutableFile(const std::string& path) {
  auto [file, err] = File::OpenForReading(path);
  if (!err.ok()) return err;
  char header[sizeof(Header)];
  size_t have = 0;
  // One read may return fewer bytes than asked, so this loops. A file shorter than a header stops
  // at its end and is judged on what it has; 20 bytes gives "a cut ELF header".
  while (have < sizeof header) {
    auto [n, read_err] = file.Read(header + have, sizeof header - have);
    if (!read_err.ok()) return read_err;
    if (n == 0) break;
    have += n;
  }
  return CheckExecutableImage(std::string_view(header, have));
}

}  // namespace platform
