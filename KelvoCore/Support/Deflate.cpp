/*
 * Compresses a string in one zlib call and restores it at the end of a caller's string. The
 * compressed form doesn't record the original length, so the caller keeps it and passes it back.
 */
#include "KelvoCore/Support/Deflate.h"

#include <zlib.h>

#include <limits>
#include <new>
#include <stdexcept>

namespace kelvo::deflate {

namespace {

void checkLength(std::size_t length) {
  if (length > std::numeric_limits<uLong>::max()) throw std::length_error("text too long to pack");
}

}  // namespace

std::string packed(std::string_view text) {
  checkLength(text.size());
  // Worst-case output size, so the buffer cannot be too small; compress2 then overwrites length
  // with the bytes really used.
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  const int status =
      compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_BEST_SPEED);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) throw std::runtime_error("packing failed");
  out.resize(length);
  out.shrink_to_fit();
  return out;
}

void appendUnpacked(std::string& out, std::string_view packed, std::size_t size) {
  checkLength(size);
  checkLength(packed.size());
  // Failures cut `out` back to this length. `packed` must not view into `out`, because the resize
  // may move its storage.
  const std::size_t start = out.size();
  out.resize(start + size);
  uLongf length = static_cast<uLongf>(size);
  const int status = uncompress(reinterpret_cast<Bytef*>(out.data() + start), &length,
                                reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
  if (status == Z_MEM_ERROR) {
    out.resize(start);
    throw std::bad_alloc();
  }
  // A longer text fails in status; a shorter one succeeds with length below size.
  if (status != Z_OK || length != size) {
    out.resize(start);
    throw std::runtime_error("packed text is damaged");
  }
}

}  // namespace kelvo::deflate
