// The file of the notes not applied: any text either fails to read (an exception, nothing else) or
// reads as notes that are written and read again unchanged.

#include "FuzzSupport.h"
#include "Kelvo/Workspace/KeptNotes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  KeptNotes notes;
  try {
    notes = decodeKeptNotes(fuzz::bytes(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  FUZZ_CHECK(decodeKeptNotes(encodeKeptNotes(notes)) == notes);
  return 0;
}
