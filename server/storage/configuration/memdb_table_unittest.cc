#include "server/storage/configuration/memdb_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/storage/configuration/memdb_fake_accessor.h"
#include "server/storage/configuration/memdb_field_codec.h"

namespace memdb_table_test {

using memdb::FieldValue;
using memdb::ScratchArea;
using memdb::Table;
using memdb::TableImpl;

// Every field type once: id, parent, a short text, an 8-bit, a 16-bit, a
// bool and a double.
const memdb::TableDescriptor& Layout() {
  static const memdb::TableDescriptor layout = memdb::MakeTableDescriptor({
      {1, 1, memdb::kFieldInt32},
      {2, 2, memdb::kFieldInt32},
      {3, 3, memdb::kFieldText, 21},
      {17, 38, memdb::kFieldUInt8},
      {77, 110, memdb::kFieldInt16},
      {20, 41, memdb::kFieldBool},
      {10, 18, memdb::kFieldDouble},
      {21, 46, memdb::kFieldText, 6},
  });
  return layout;
}

// The value of field `index`, converted and stored through a table.
class MemdbTableTest : public testing::Test {
 protected:
  MemdbTableTest() : table_(7, Layout()) {}

  // Converts `value` for field `index`; false when refused.
  bool Convert(int32_t index, const scada::Variant& value, FieldValue& out) {
    return memdb::VariantToField(value, Layout(), index, scratch_, out);
  }

  scada::Variant Read(uint32_t id, int32_t index,
                      int32_t requested = scada::Variant::EMPTY) {
    const uint8_t* record = table_.FindRecord(id);
    const memdb::FieldDescriptor& field = Layout().fields[index];
    return memdb::FieldToVariant(field, record + field.offset, requested);
  }

  // Stores one value in a new record `id`; false when refused anywhere.
  bool StoreOne(uint32_t id, int32_t index, const scada::Variant& value) {
    FieldValue converted;
    return Convert(index, value, converted) &&
           table_.Insert(id, 1, &converted) != nullptr;
  }

  ScratchArea scratch_;
  TableImpl table_;
};

TEST_F(MemdbTableTest, GeneratedIdsSkipTakenIdsAndNeverWrap) {
  EXPECT_EQ(table_.GenerateId(), 1u);
  EXPECT_EQ(table_.GenerateId(), 2u);

  TableImpl table(7, Layout());
  for (uint32_t id : {1u, 2u, 4u}) ASSERT_TRUE(table.Insert(id, 0, nullptr));
  EXPECT_EQ(table.GenerateId(), 3u);
  EXPECT_EQ(table.GenerateId(), 5u);

  // Near the top: the null value 0xFFFFFFFF and 0 are never handed out,
  // and once the ids run out every call says so.
  table.set_next_id(0xFFFFFFFD);
  ASSERT_TRUE(table.Insert(0xFFFFFFFE, 0, nullptr));
  EXPECT_EQ(table.GenerateId(), 0xFFFFFFFDu);
  EXPECT_EQ(table.GenerateId(), 0u);
  EXPECT_EQ(table.GenerateId(), 0u);
  // Neither can be inserted as a record id either.
  EXPECT_FALSE(table.Insert(0, 0, nullptr));
  EXPECT_FALSE(table.Insert(0xFFFFFFFF, 0, nullptr));
}

TEST_F(MemdbTableTest, ValuesConvertWithinTheirFieldsRange) {
  const std::string long_text(40, 'x');
  const struct {
    int32_t index;
    scada::Variant value;
    bool accepted;
    // What reads back (requested type 0), when accepted.
    scada::Variant read_back;
  } kCases[] = {
      {3, scada::Variant(255), true, scada::Variant()},  // The null value.
      {3, scada::Variant(254), true, scada::Variant(254)},
      {3, scada::Variant(256), false, {}},
      {3, scada::Variant(-1), false, {}},
      {4, scada::Variant(-1), false, {}},
      {4, scada::Variant(65535), true, scada::Variant()},
      {4, scada::Variant(65534), true, scada::Variant(65534)},
      {1, scada::Variant(-5), true, scada::Variant(-5)},
      {1, scada::Variant(scada::NodeId(12, 4)), true, scada::Variant(12)},
      {1, scada::Variant(scada::NodeId("text", 4)), false, {}},
      {1, scada::Variant("12"), false, {}},
      {6, scada::Variant(std::nan("")), false, {}},
      {6, scada::Variant(0.0), true, scada::Variant(0.0)},
      {6, scada::Variant(-2.5), true, scada::Variant(-2.5)},
      {6, scada::Variant(), true, scada::Variant()},
      {5, scada::Variant(true), true, scada::Variant(true)},
      {5, scada::Variant(0), true, scada::Variant(false)},
      {5, scada::Variant(), true, scada::Variant()},
      // A text field of size 21 keeps 20 characters of a longer text.
      {2, scada::Variant(long_text), true,
       scada::Variant(std::string(20, 'x'))},
      {2, scada::Variant(u"Щит"), true, scada::Variant("\xD9\xE8\xF2")},
      {2, scada::Variant(), true, scada::Variant()},
      {2, scada::Variant(3), true, scada::Variant("3")},
  };
  uint32_t id = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "field " << c.index << " value "
                                    << scada::ToString(c.value));
    ASSERT_EQ(StoreOne(id, c.index, c.value), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(Read(id, c.index), c.read_back);
    }
    ++id;
  }
  // Text read as a localized text.
  ASSERT_TRUE(StoreOne(100, 2, scada::Variant("\xD9\xE8\xF2")));
  EXPECT_EQ(Read(100, 2, scada::Variant::LOCALIZED_TEXT),
            scada::Variant(u"Щит"));
}

TEST_F(MemdbTableTest, ScratchAreaRefusesWhatDoesNotFit) {
  // 2048 bytes: 102 texts of 20 characters fit, the next does not.
  const scada::Variant text(std::string(20, 'y'));
  FieldValue value;
  int converted = 0;
  while (Convert(2, text, value)) ++converted;
  EXPECT_EQ(converted, 2048 / 21);
  EXPECT_FALSE(scratch_.HasRoom(21));
}

TEST_F(MemdbTableTest, InsertKeepsTheFirstRecordOfAnId) {
  ASSERT_TRUE(StoreOne(1, 3, scada::Variant(10)));
  EXPECT_FALSE(StoreOne(1, 3, scada::Variant(20)));
  EXPECT_EQ(Read(1, 3), scada::Variant(10));
  // Unset fields hold their null values.
  EXPECT_EQ(Read(1, 1), scada::Variant());
  EXPECT_EQ(Read(1, 6), scada::Variant());
}

// An update whose second value is refused changes nothing, not even the
// first field.
TEST_F(MemdbTableTest, RefusedUpdateLeavesTheRecordUnchanged) {
  ASSERT_TRUE(StoreOne(1, 3, scada::Variant(10)));
  FieldValue values[2];
  ASSERT_TRUE(Convert(3, scada::Variant(11), values[0]));
  const char too_long[] = "abcdefgh";  // Field 21 holds 5 characters.
  values[1] = {7, static_cast<int32_t>(sizeof(too_long)), too_long};
  EXPECT_FALSE(table_.Update(1, 2, values));
  EXPECT_EQ(Read(1, 3), scada::Variant(10));

  EXPECT_TRUE(table_.Update(1, 1, values));
  EXPECT_EQ(Read(1, 3), scada::Variant(11));
  EXPECT_FALSE(table_.Update(2, 1, values));
}

TEST_F(MemdbTableTest, ChangesTheAccessorRefusesAreNotKept) {
  memdb_testing::FakeStore store;
  table_.set_accessor(
      std::make_unique<memdb_testing::FakeTableAccessor>(table_, store));
  ASSERT_TRUE(StoreOne(1, 3, scada::Variant(10)));

  store.refuse_writes = true;
  // A refused insert keeps no record: a later update or delete would hand
  // the accessor a reference it never gave.
  EXPECT_FALSE(StoreOne(2, 3, scada::Variant(20)));
  EXPECT_FALSE(table_.FindRecord(2));
  FieldValue value;
  ASSERT_TRUE(Convert(3, scada::Variant(11), value));
  EXPECT_FALSE(table_.Update(1, 1, &value));
  EXPECT_EQ(Read(1, 3), scada::Variant(10));
  EXPECT_FALSE(table_.Delete(1));
  EXPECT_TRUE(table_.FindRecord(1));
  EXPECT_EQ(store.writes, 1);

  store.refuse_writes = false;
  EXPECT_TRUE(StoreOne(2, 3, scada::Variant(20)));
  EXPECT_TRUE(table_.Update(1, 1, &value));
  EXPECT_TRUE(table_.Delete(2));
  EXPECT_EQ(store.writes, 4);

  // What the store holds loads into a fresh table as memory had it.
  TableImpl reloaded(7, Layout());
  memdb_testing::FakeTableAccessor loader(reloaded, store);
  ASSERT_TRUE(loader.Load());
  ASSERT_EQ(reloaded.record_count(), 1u);
  EXPECT_EQ(memcmp(reloaded.FindRecord(1), table_.FindRecord(1),
                   Layout().record_size),
            0);
}

TEST_F(MemdbTableTest, TaggedFormRoundTripsAndSkipsWhatItCannotPlace) {
  FieldValue values[3];
  ASSERT_TRUE(Convert(2, scada::Variant("name"), values[0]));
  ASSERT_TRUE(Convert(4, scada::Variant(300), values[1]));
  ASSERT_TRUE(Convert(6, scada::Variant(1.5), values[2]));
  const uint8_t* record = table_.Insert(9, 3, values);
  ASSERT_TRUE(record);

  uint8_t buffer[256];
  const size_t size = table_.Serialize(record, buffer, sizeof(buffer));
  // Texts go without terminator: 8 items of 3 header bytes, 4 + 4 + 4
  // ("name") + 1 + 2 + 1 + 8 + 0 bytes of data.
  EXPECT_EQ(size, 8 * 3 + 24u);
  std::vector<uint8_t> copy(Layout().record_size);
  table_.Deserialize(buffer, size, copy.data());
  EXPECT_EQ(memcmp(copy.data(), record, copy.size()), 0);
  EXPECT_THROW(table_.Serialize(record, buffer, size - 1), std::runtime_error);

  // An unknown tag, a 16-bit item of 4 bytes and a text longer than its
  // field (which keeps its start): the items after each still load.
  const std::vector<uint8_t> stored = {
      1,   4, 0, 5, 0, 0, 0,                     // id 5
      99,  2, 0, 1, 2,                           // unknown tag
      110, 4, 0, 1, 2, 3, 4,                     // 16-bit item, wrong size
      46,  8, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',  // text of size 6
      38,  1, 0, 7};                             // 8-bit field 17
  table_.Deserialize(stored.data(), stored.size(), copy.data());
  const memdb::TableDescriptor& layout = Layout();
  EXPECT_EQ(Table::RecordId(copy.data()), 5u);
  EXPECT_EQ(memdb::FieldToText(copy.data(), layout.fields[4]), "");
  EXPECT_EQ(memdb::FieldToText(copy.data(), layout.fields[7]), "abcde");
  EXPECT_EQ(memdb::FieldToText(copy.data(), layout.fields[3]), "7");

  // Data that stops inside an item's header or data.
  for (size_t cut : {1u, 2u, 5u}) {
    try {
      table_.Deserialize(stored.data(), cut, copy.data());
      ADD_FAILURE() << "loaded " << cut << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "read error");
    }
  }
}

TEST_F(MemdbTableTest, FieldsAsText) {
  std::vector<uint8_t> record(Layout().record_size);
  table_.InitRecord(record.data());
  const memdb::TableDescriptor& layout = Layout();
  const struct {
    int32_t index;
    const char* text;
    bool accepted;
    const char* read_back;
  } kCases[] = {
      {3, "255", true, ""},  // The null value reads as empty.
      {3, "254", true, "254"},
      {3, "256", false, nullptr},
      {3, "-1", false, nullptr},
      {4, "65535", true, ""},
      {4, "65536", false, nullptr},
      {1, "4294967294", true, "4294967294"},
      {1, "4294967296", false, nullptr},
      {1, "12x", false, nullptr},
      {1, "", false, nullptr},
      {5, "yes", true, "True"},
      {5, "FALSE", true, "False"},
      {5, "TRUE", true, "True"},
      {5, "No", true, "False"},
      {5, "1", false, nullptr},
      {5, "Yess", false, nullptr},
      {6, "0.1", true, "0.1"},
      {6, "1e300", true, "1e+300"},
      {6, "1.5x", false, nullptr},
      {7, "abcde", true, "abcde"},
      {7, "abcdef", false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "field " << c.index << " " << c.text);
    EXPECT_EQ(memdb::FieldFromText(record.data(), layout.fields[c.index],
                                   c.text),
              c.accepted);
    if (c.accepted) {
      EXPECT_EQ(memdb::FieldToText(record.data(), layout.fields[c.index]),
                c.read_back);
    }
  }
}

}  // namespace memdb_table_test
