// zlib's crc32() and crc32_z(), defined in the program itself so that the
// dynamic linker binds every library's calls to them here instead of in
// zlib.  libzip computes the CRC-32 of each stored entry it writes through
// one of them (1.7 through crc32()), which in zlib is a table-driven loop
// that took about half of an export's CPU time; libdeflate computes the same
// checksum with carry-less multiplication, several times faster.  Linked
// into velmar-tf (and the tests that check it) as an object, never into a
// shared library, whose definitions would not take precedence.  Stateless;
// any thread may call them.
#include <libdeflate.h>
#include <zlib.h>

extern "C" uLong crc32_z(uLong crc, const Bytef* buf, z_size_t len) {
  // zlib's contract: a null buffer asks for the initial value.
  if (buf == Z_NULL) return 0;
  return libdeflate_crc32(static_cast<uint32_t>(crc), buf, len);
}

extern "C" uLong crc32(uLong crc, const Bytef* buf, uInt len) { return crc32_z(crc, buf, len); }
