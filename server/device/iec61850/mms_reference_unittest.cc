/*
 * Pins the conversions between the two address forms with tables of literal inputs and expected
 * outputs, truncated and odd ones included. The table loops stream their input into the failure
 * message, so a broken row names itself. The last test ties the two directions together by
 * converting there and back.
 */
#include "server/device/iec61850/mms_reference.h"

#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace iec61850::mms {
namespace {

TEST(MmsReferenceTest, FunctionalConstraintIsTheWholeFirstComponent) {
  const struct {
    const char* reference;
    FunctionalConstraint expected;
  } kCases[] = {
      {"LD1/GGIO1$ST$Ind1$stVal", IEC61850_FC_ST},
      {"LD1/MMXU1$MX$TotW", IEC61850_FC_MX},
      {"LD1/GGIO1$CO$Pos", IEC61850_FC_CO},
      {"LD1/LLN0$BR$brcb01", IEC61850_FC_BR},
      {"LD1/LLN0$RP$urcb01", IEC61850_FC_RP},
      {"LD1/GGIO1$ST", IEC61850_FC_ST},
      {"LD1/GGIO1", IEC61850_FC_NONE},
      {"", IEC61850_FC_NONE},
      {"LD1/LLN0$DataSet1", IEC61850_FC_NONE},
      // Names that only start with constraint letters are no constraint.
      {"LD1/LLN0$STATUS", IEC61850_FC_NONE},
      {"LD1/LLN0$MXvalues$x", IEC61850_FC_NONE},
      {"LD1/LLN0$S", IEC61850_FC_NONE},
      {"LD1/LLN0$", IEC61850_FC_NONE},
      {"LD1/LLN0$st$x", IEC61850_FC_NONE},
      {"LD1/LLN0$ZZ$x", IEC61850_FC_NONE},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(GetFunctionalConstraint(c.reference), c.expected)
        << c.reference;
}

// Both separators are written even when the parts between them are missing: "LD1" has no node and
// still gives "LD1/.", and an empty input gives "/.".
TEST(MmsReferenceTest, ToObjectReference) {
  const struct {
    const char* reference;
    const char* expected;
  } kCases[] = {
      {"LD1/GGIO1$ST$Ind1$stVal", "LD1/GGIO1.Ind1.stVal[ST]"},
      {"LD1/GGIO1$CO$Pos", "LD1/GGIO1.Pos[CO]"},
      {"LD1/LLN0$BR$brcb01", "LD1/LLN0.BR.brcb01"},
      {"LD1/LLN0$RP$urcb01", "LD1/LLN0.RP.urcb01"},
      {"LD1/LLN0$DataSet1", "LD1/LLN0.DataSet1"},
      {"LD1/GGIO1", "LD1/GGIO1."},
      {"LD1/GGIO1$ST", "LD1/GGIO1.[ST]"},
      {"LD1", "LD1/."},
      {"", "/."},
      // Data sets whose names start with constraint letters keep them.
      {"LD1/LLN0$STATUS", "LD1/LLN0.STATUS"},
      {"LD1/LLN0$MXvalues", "LD1/LLN0.MXvalues"},
      // An existing suffix takes the constraint's letters, or goes.
      {"LD1/GGIO1$MX$Ind1[ST]", "LD1/GGIO1.Ind1[MX]"},
      {"LD1/LLN0$DataSet1[ST]", "LD1/LLN0.DataSet1"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ToObjectReference(c.reference), c.expected) << c.reference;
}

TEST(MmsReferenceTest, FromObjectReference) {
  const struct {
    const char* object_reference;
    const char* expected;
  } kCases[] = {
      {"LD1/GGIO1.Ind1.stVal[ST]", "LD1/GGIO1$ST$Ind1$stVal"},
      {"LD1/GGIO1.Pos[CO]", "LD1/GGIO1$CO$Pos"},
      {"LD1/MMXU1.TotW.mag.f[MX]", "LD1/MMXU1$MX$TotW$mag$f"},
      {"LD1/GGIO1.[ST]", "LD1/GGIO1$ST$"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(FromObjectReference(c.object_reference), c.expected)
        << c.object_reference;
}

// A suffix counts only when it is complete and known: "[S]" is too short, "[ST" lacks its closing
// bracket, and "[XX]" has the right shape but names no constraint.
TEST(MmsReferenceTest, FromObjectReferenceNeedsAKnownConstraint) {
  for (const char* text :
       {"LD1/GGIO1.Ind1", "LD1/GGIO1.Ind1[XX]", "LD1/GGIO1.Ind1[S]",
        "LD1/GGIO1.Ind1[ST", "", "LD2/LLN0.Mod"}) {
    try {
      // Returning normally reaches ADD_FAILURE; an exception of a type not derived from
      // std::runtime_error passes the catch below and fails the test as well.
      FromObjectReference(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid functional constraint") << text;
    }
  }
}

// The round trip holds only for references with a component after a constraint that becomes a
// suffix. "LD1/LLN0$BR$brcb01" loses its suffix form and would throw on the way back, and
// "LD1/GGIO1$ST" would return as "LD1/GGIO1$ST$". Empty nodes and empty components do survive.
TEST(MmsReferenceTest, ObjectReferenceRoundTrip) {
  for (const char* reference :
       {"LD1/GGIO1$ST$Ind1$stVal", "LD1/MMXU1$MX$TotW$mag$f",
        "LD1/GGIO1$CO$Pos$Oper", "LD_2/LLN0$CF$Mod$ctlModel",
        "/LN$SP$a", "LD/$SG$x$$y"}) {
    EXPECT_EQ(FromObjectReference(ToObjectReference(reference)), reference);
  }
}

}  // namespace
}  // namespace iec61850::mms
