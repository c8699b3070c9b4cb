// fuzz_pe_loader: the PE32+ loader over mutated images. An image that
// cannot be loaded is refused with ImageError; any other exception or a
// crash is a finding. An image that loads must be mapped as the loader says
// (its headers readable at the load address, its entry inside its code) and
// must then be unmapped cleanly. The entry point is never called.
//
// Each input is loaded from memory through loadPeImage(bytes, name), the
// loader the path version uses once it has read the file.
#include "Loader/Image.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <span>
#include <string>

namespace {

[[noreturn]] void finding(std::string_view what) {
  fmt::print(stderr, "FUZZ FINDING: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

constexpr std::string_view kName = "fuzz.efi";

void checkLoaded(const qor::emu::LoadedImage& image) {
  const std::uintptr_t base = image.loadAddress();
  if (image.kind() != "efi") finding(fmt::format("a PE32+ image of kind '{}'", image.kind()));
  if (image.path() != kName) finding("the loaded image names another file");
  if (base == 0 || base % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) != 0) {
    finding(fmt::format("load address {:#x} is not page aligned", base));
  }
  if (image.imageSize() == 0) finding("a loaded image of size 0");
  const auto entry = reinterpret_cast<std::uintptr_t>(image.entry());
  if (entry < base || entry >= base + image.imageSize()) finding("the entry lies outside the image");
  if (!image.containsCode(entry)) finding("the entry lies outside the image's code");
  if (image.containsCode(base + image.imageSize())) finding("code past the end of the image");
  // The headers are mapped readable at the load address. Their bytes are
  // not compared with the file: a DIR64 relocation may target them.
  volatile const std::uint8_t* headers = reinterpret_cast<const std::uint8_t*>(base);
  (void)headers[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto image = qor::emu::loadPeImage(std::span<const std::uint8_t>(data, size), std::string(kName));
    if (image == nullptr) finding("loadPeImage returned no image and threw nothing");
    checkLoaded(*image);
    image.reset();
  } catch (const qor::emu::ImageError&) {
    // Refused: what a malformed image must get.
  } catch (const std::exception& error) {
    finding(fmt::format("loadPeImage threw something else than ImageError: {}", error.what()));
  } catch (...) {
    finding("loadPeImage threw a non-standard exception");
  }
  return 0;
}
