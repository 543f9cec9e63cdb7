/*
 * Checks the display text of discrete, analog and other items against UTF-8 literals. Each test
 * adds items to a fresh model, sets the properties that steer the formatting, and compares the
 * result through the fixture's `Format`, which uses qualifier 0 and the default options unless
 * told otherwise.
 */
#include "core/services/item_value_text.h"

#include <string>

#include "core/scada_node_ids.h"
#include "core/services/test_model.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

using test::N;

// Encodes each UTF-16 unit by itself, which is enough because the texts here hold no surrogate
// pairs. For example "В" (0x0412) takes the two-byte branch and becomes 0xD0 0x92.
std::string Utf8(const LocalizedText& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class ItemValueTextTest : public ::testing::Test {
 protected:
  Variable& AddItem(NumericId number, const NodeId& type_id) {
    return model_.AddVariable(N(number), "Item", type_id, id::DataItems,
                              id::Organizes);
  }

  std::string Format(const Node& node, const Variant& value,
                     Qualifier qualifier = 0, int options = kItemValueDefault) {
    return Utf8(FormatItemValue(node, value, qualifier, options));
  }

  test::TestModel model_;
};

TEST_F(ItemValueTextTest, DiscreteItemLabels) {
  Variable& plain = AddItem(5000, id::DiscreteItemType);
  EXPECT_EQ(Format(plain, true), "Вкл");
  EXPECT_EQ(Format(plain, int32_t{0}), "Откл");
  EXPECT_EQ(Format(plain, "text"), "");

  // The qualifier stays 0 here, so the prefix can come only from the property.
  model_.SetProperty(plain, id::Locked, true);
  EXPECT_EQ(Format(plain, true), "[Б] Вкл");

  // With a display format the format's labels are used, even empty ones.
  Variable& formatted = AddItem(5001, id::DiscreteItemType);
  GenericObject& format = model_.AddObject(N(5002), "F", id::TsFormatType,
                                           id::TsFormats, id::Organizes);
  model_.Link(id::HasTsFormat, formatted.id(), format.id());
  model_.SetProperty(format, id::CloseLabel, LocalizedText(u"Замкнут"));
  // An empty label that is set must give an empty text, not fall back to "Откл".
  model_.SetProperty(format, id::OpenLabel, LocalizedText());
  EXPECT_EQ(Format(formatted, true), "Замкнут");
  EXPECT_EQ(Format(formatted, false), "");
}

TEST_F(ItemValueTextTest, AnalogItemNumberAndUnits) {
  Variable& item = AddItem(5000, id::AnalogItemType);
  model_.SetProperty(item, id::DisplayFormat, "0.##");
  model_.SetProperty(item, id::EngineeringUnits, LocalizedText(u"kV"));

  EXPECT_EQ(Format(item, 12.345), "12.35 kV");
  EXPECT_EQ(Format(item, int32_t{-3}), "-3 kV");
  EXPECT_EQ(Format(item, 1234.5, 0, 0), "1234.5");
  // The double nearest to 2.675 lies just below the half-way point, so two decimals give 2.67. The
  // colour mark goes between the space and the units.
  EXPECT_EQ(Format(item, 2.675, 0, kItemValueUnits | kItemValueColorUnits),
            "2.67 &color:8355711;kV");
  // Units are set at this point, yet they are not shown without a number.
  EXPECT_EQ(Format(item, "abc"), "");

  model_.SetProperty(item, id::EngineeringUnits, LocalizedText());
  EXPECT_EQ(Format(item, 0.5), "0.5");
}

TEST_F(ItemValueTextTest, QualityMarkers) {
  // An item of neither kind shows the value's own text.
  Variable& item = AddItem(5000, id::DataItemType);
  // Rows with several bits check which letter wins: 0x200 | 0x20 gives "К", but adding 0x40 gives
  // "Н" alone. The last row combines independent letters and shows their order, with "?" coming
  // after the text.
  struct Case {
    Qualifier qualifier;
    const char* expected;
  } cases[] = {
      {0, "v"},
      {0x1, "v?"},
      {0x40 | 0x200 | 0x20, "[Н] v"},
      {0x200 | 0x20, "[К] v"},
      {0x20, "[С] v"},
      {0x2 | 0x8, "[Р] v"},
      {0x8, "[2] v"},
      {0x80, "[У] v"},
      {0x1000, "[В] v"},
      {0x40 | 0x2 | 0x80 | 0x4000 | 0x1, "[НРУВ] v?"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Format(item, "v", c.qualifier), c.expected) << c.qualifier;

  // Options off: no markers at all.
  EXPECT_EQ(Format(item, "v", 0x41, 0), "v");
  EXPECT_EQ(Format(item, int32_t{5}), "5");
}

TEST_F(ItemValueTextTest, UnconvertibleValueKeepsOnlyThePrefix) {
  Variable& item = AddItem(5000, id::AnalogItemType);
  // An empty variant yields no number, so only the bracketed letters and their trailing space
  // remain. Bit 0x1 is not set, hence no "?".
  EXPECT_EQ(Format(item, Variant(), 0x40 | 0x80), "[НУ] ");
  EXPECT_EQ(Format(item, Variant(), 0), "");
}

}  // namespace
}  // namespace scada
