// zlib's crc32(), defined in the program itself so that the dynamic linker
// binds every library's calls to it here instead of in zlib.  libzip 1.7
// computes the CRC-32 of each stored entry it writes through zlib's
// crc32(), a table-driven loop that took about half of an export's CPU
// time; libdeflate computes the same checksum with carry-less
// multiplication, several times faster.  Linked into velmar-tf (and the
// tests that check it) as an object, never into a shared library, whose
// definition would not take precedence.  Stateless; any thread may call it.
#include <libdeflate.h>
#include <zlib.h>

extern "C" uLong crc32(uLong crc, const Bytef* buf, uInt len) {
  // zlib's contract: a null buffer asks for the initial value.
  if (buf == Z_NULL) return 0;
  return libdeflate_crc32(static_cast<uint32_t>(crc), buf, len);
}
