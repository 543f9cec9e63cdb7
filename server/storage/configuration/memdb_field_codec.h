// Conversions between the fields of `memdb` records and `scada::Variant`
// values or text. The values of one operation are converted into one
// `memdb::ScratchArea`, whose room the caller checks before each conversion:
// the `FieldValue`s point into it until the operation ends. Plain functions,
// any thread.

#ifndef SERVER_STORAGE_CONFIGURATION_MEMDB_FIELD_CODEC_H_
#define SERVER_STORAGE_CONFIGURATION_MEMDB_FIELD_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/variant.h"
#include "server/storage/configuration/memdb_table.h"

namespace memdb {

// Room for the converted values of one operation. Every field of a record
// given once fits (records are far smaller); repeated values of a long text
// may not, and the caller then refuses the operation.
class ScratchArea {
 public:
  static constexpr size_t kSize = 2048;

  bool HasRoom(size_t size) const { return kSize - used_ >= size; }
  // Null when `size` bytes do not fit.
  uint8_t* Allocate(size_t size);

 private:
  uint8_t data_[kSize];
  size_t used_ = 0;
};

// The field's value: empty for the null value or an empty text; 8-, 16- and
// 32-bit integers as int32 (16 bits unsigned); text as a localized text when
// `requested_type` is LOCALIZED_TEXT, else as a string in the ANSI code page;
// bools and doubles as such.
scada::Variant FieldToVariant(const FieldDescriptor& field,
                              const uint8_t* data, int32_t requested_type);

// Converts `value` for field `index` of `descriptor` into `scratch`. False
// when the field refuses it (a number out of its range, NaN, a value of
// another kind that does not convert, a non-numeric node id) or when the
// scratch area is full. An empty value gives the field's null value.
bool VariantToField(const scada::Variant& value,
                    const TableDescriptor& descriptor, int32_t index,
                    ScratchArea& scratch, FieldValue& result);

// Integers as unsigned decimal text, text as is, bools "True" or "False",
// doubles in their shortest round-trip form; empty for the null value.
std::string FieldToText(const uint8_t* record, const FieldDescriptor& field);
// The reverse: integers from unsigned decimal text within the field's
// range, text shorter than the field, bools from "Yes"/"True"/"No"/"False"
// in any letter case, doubles from the whole text. False, with the field
// unchanged, when the text does not fit.
bool FieldFromText(uint8_t* record, const FieldDescriptor& field,
                   std::string_view text);

}  // namespace memdb

#endif  // SERVER_STORAGE_CONFIGURATION_MEMDB_FIELD_CODEC_H_
