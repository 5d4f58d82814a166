// access_test.cpp: the exported functions by name, by id and by handle: the
// answers for a library that is down, a missing variable and a locked one,
// the order of the null-pointer checks, and the wrappers.
#include <cstring>
#include <string>

#include "testing/var_test.h"

namespace {

// Drives the exported functions by name, by id and by handle against a real registry and pins the
// code or neutral value each answers. SetUp starts the library and creates one variable, "speed",
// at 12.5; its id goes to id_, and tests change it through one route and read it back through
// another. What a call answers when several things are wrong depends on the order of the checks,
// so tests pass bad arguments together. Some expectations follow from the calls before them, so
// their order within a test matters.
class AccessTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    var_init();
    // The record is filled in by create_var: its id is read back afterwards rather than assumed.
    var_info record = MakeRecord("speed", "", "12.5");
    ASSERT_EQ(create_var(&record), VAR_OK);
    id_ = record.id;
  }

  int32_t id_ = 0;
  char buffer_[VAR_TEXT_SIZE] = {};
};

// Functions that return a code answer VAR_ERR_NOT_INIT, while those that return a value, a count
// or an id answer 0, and handle lookups answer null.
TEST_F(AccessTest, EverythingAnswersNotInitialisedWhenDown) {
  var_deinit();
  var_info record = MakeRecord("x");
  EXPECT_EQ(create_var(&record), VAR_ERR_NOT_INIT);
  EXPECT_EQ(update_var(&record), VAR_ERR_NOT_INIT);
  EXPECT_EQ(get_var_info(101, &record), VAR_ERR_NOT_INIT);
  EXPECT_EQ(get_var("speed", buffer_), VAR_ERR_NOT_INIT);
  EXPECT_EQ(set_var("speed", "1"), VAR_ERR_NOT_INIT);
  EXPECT_EQ(set_int_var("speed", 1), VAR_ERR_NOT_INIT);
  EXPECT_EQ(set_double_var("speed", 1.5), VAR_ERR_NOT_INIT);
  EXPECT_EQ(wait_int_var("speed", 1), VAR_ERR_NOT_INIT);
  EXPECT_EQ(getd_var(101, buffer_), VAR_ERR_NOT_INIT);
  EXPECT_EQ(setd_var(101, "1"), VAR_ERR_NOT_INIT);
  EXPECT_EQ(setd_int_var(101, 1), VAR_ERR_NOT_INIT);
  EXPECT_EQ(setd_double_var(101, 1.5), VAR_ERR_NOT_INIT);
  EXPECT_EQ(waitd_int_var(101, 1), VAR_ERR_NOT_INIT);
  // The flag is tested before the buffer, so a null buffer gives VAR_ERR_PARAM only once the
  // library is up.
  EXPECT_EQ(getd_var(101, nullptr), VAR_ERR_NOT_INIT);
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_EQ(get_var_id("speed"), 0);
  EXPECT_EQ(get_int_var("speed"), 0);
  EXPECT_EQ(getd_int_var(101), 0);
  EXPECT_EQ(get_double_var("speed"), 0.0);
  EXPECT_EQ(getd_double_var(101), 0.0);
  EXPECT_EQ(get_ipvar(101), nullptr);
  EXPECT_EQ(get_ipvars("speed"), nullptr);
}

// get_int_var answers the error code in place of a value, while get_double_var answers 0.0, which
// a caller can't tell from a stored zero.
TEST_F(AccessTest, MissingNameAnswers) {
  EXPECT_EQ(get_var_id("nope"), 0);
  EXPECT_EQ(get_int_var("nope"), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(get_double_var("nope"), 0.0);
  EXPECT_EQ(get_var("nope", buffer_), VAR_ERR_NOT_FOUND);
  // By name the variable is looked for before the buffer is tested; getd_var does it the other way
  // round.
  EXPECT_EQ(get_var("nope", nullptr), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(set_var("nope", "1"), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(set_var("nope", nullptr), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(set_int_var("nope", 1), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(set_double_var("nope", 1.0), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(wait_int_var("nope", 1), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(get_ipvars("nope"), nullptr);
}

TEST_F(AccessTest, NullNameIsAMissingName) {
  EXPECT_EQ(get_var_id(nullptr), 0);
  EXPECT_EQ(get_int_var(nullptr), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(get_var(nullptr, buffer_), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(set_int_var(nullptr, 1), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(wait_int_var(nullptr, 1), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(get_ipvars(nullptr), nullptr);
}

TEST_F(AccessTest, MissingIdAnswers) {
  // SetUp made the only variable, so an id 50 above it is not in use.
  const int32_t missing = id_ + 50;
  EXPECT_EQ(getd_int_var(missing), 0);
  // VAR_ERR_NOT_FOUND, which is -988, converted to a double; the integer read above answers 0
  // instead.
  EXPECT_EQ(getd_double_var(missing), -988.0);
  EXPECT_EQ(getd_var(missing, buffer_), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(getd_var(missing, nullptr), VAR_ERR_PARAM);  // the buffer is checked first
  EXPECT_EQ(setd_var(missing, "1"), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(setd_int_var(missing, 1), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(setd_double_var(missing, 1.0), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(waitd_int_var(missing, 1), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(get_var_info(missing, nullptr), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(get_ipvar(missing), nullptr);
}

TEST_F(AccessTest, ValuesByNameAndById) {
  EXPECT_EQ(get_var("speed", buffer_), VAR_OK);
  // A real number's text form has eight decimals.
  EXPECT_STREQ(buffer_, "12.50000000");
  EXPECT_EQ(get_double_var("speed"), 12.5);
  // Reading a real as an integer rounds it: 12.5 gives 13, where truncation would give 12.
  EXPECT_EQ(getd_int_var(id_), 13);
  EXPECT_EQ(set_int_var("speed", 4), VAR_OK);
  EXPECT_EQ(getd_double_var(id_), 4.0);
  EXPECT_EQ(setd_double_var(id_, 0.25), VAR_OK);
  EXPECT_EQ(get_double_var("speed"), 0.25);
  EXPECT_EQ(setd_var(id_, "on"), VAR_OK);
  EXPECT_EQ(getd_var(id_, buffer_), VAR_OK);
  EXPECT_STREQ(buffer_, "on");
  EXPECT_EQ(set_var("speed", "1"), VAR_OK);
  // A wait that finds the expected value also turns it over: 1 becomes 0 here, the next wait finds
  // 0 and makes it 1, and the last read sees that 1.
  EXPECT_EQ(waitd_int_var(id_, 1), VAR_OK);
  EXPECT_EQ(wait_int_var("speed", 0), VAR_OK);
  EXPECT_EQ(get_int_var("speed"), 1);
}

TEST_F(AccessTest, NullBufferOrTextOnAKnownVariable) {
  EXPECT_EQ(get_var("speed", nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(set_var("speed", nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(setd_var(id_, nullptr), VAR_ERR_PARAM);
  // The refused calls left the value as it was.
  EXPECT_EQ(get_double_var("speed"), 12.5);
}

// The lock is tested on the way through the setters by name and id, not in the cell, so waits and
// handle writes still go through.
TEST_F(AccessTest, LockedVariableRefusesSettersButNotWaitsOrHandles) {
  ipvar *handle = get_ipvars("speed");
  ASSERT_EQ(handle, get_ipvar(id_));
  // The value has to be set before the lock, since this setter would be refused after it; the
  // waits below need a 1 to start from.
  set_int_var("speed", 1);
  ipvar_lock(handle);
  EXPECT_EQ(ipvar_islock(handle), 1);
  EXPECT_EQ(set_var("speed", "2"), VAR_ERR_LOCKED);
  EXPECT_EQ(set_var("speed", nullptr), VAR_ERR_LOCKED);  // the lock is asked first
  EXPECT_EQ(set_int_var("speed", 2), VAR_ERR_LOCKED);
  EXPECT_EQ(set_double_var("speed", 2.5), VAR_ERR_LOCKED);
  EXPECT_EQ(setd_var(id_, "2"), VAR_ERR_LOCKED);
  EXPECT_EQ(setd_int_var(id_, 2), VAR_ERR_LOCKED);
  EXPECT_EQ(setd_double_var(id_, 2.5), VAR_ERR_LOCKED);
  EXPECT_EQ(get_int_var("speed"), 1);
  EXPECT_EQ(wait_int_var("speed", 1), VAR_OK);
  // The wait before this one turned 1 into 0, so 0 is expected although nothing set it.
  EXPECT_EQ(waitd_int_var(id_, 0), VAR_OK);
  EXPECT_EQ(ipvar_seti(handle, 9), VAR_OK);
  EXPECT_EQ(get_int_var("speed"), 9);
  ipvar_unlock(handle);
  EXPECT_EQ(ipvar_islock(handle), 0);
  EXPECT_EQ(set_int_var("speed", 3), VAR_OK);
}

TEST_F(AccessTest, ListTwiceAnswersTheSameCount) {
  var_info other = MakeRecord("alpha", "", "x");
  ASSERT_EQ(create_var(&other), VAR_OK);
  EXPECT_EQ(other.id, get_var_id("alpha"));
  var_info records[2];
  // A null list only asks for the count, so a caller can size its array before the second call.
  EXPECT_EQ(get_var_list(nullptr), 2);
  EXPECT_EQ(get_var_list(records), 2);
  // Records come in the order of creation, not of the alphabet: "speed" is before "alpha".
  EXPECT_STREQ(records[0].name, "speed");
  EXPECT_STREQ(records[1].name, "alpha");
}

TEST_F(AccessTest, CappedListCopiesOnlyWhatFits) {
  var_info other = MakeRecord("alpha", "", "x");
  ASSERT_EQ(create_var(&other), VAR_OK);
  // Cleared, so that an empty name further down shows a record that was not written.
  var_info records[3] = {};
  // With room for one of two records nothing is copied at all, and the answer is still the full
  // count of 2, which tells the caller how much room to bring.
  EXPECT_EQ(get_var_list_capped(records, 1), 2);
  EXPECT_STREQ(records[0].name, "");
  EXPECT_EQ(get_var_list_capped(nullptr, 0), 2);
  EXPECT_EQ(get_var_list_capped(records, 2), 2);
  EXPECT_STREQ(records[0].name, "speed");
  EXPECT_STREQ(records[1].name, "alpha");
  var_deinit();
  EXPECT_EQ(get_var_list_capped(records, 3), 0);
}

TEST_F(AccessTest, WrappersReachTheCell) {
  ipvar *handle = get_ipvar(id_);
  EXPECT_EQ(ipvar_type(handle), VAR_TYPE_DOUBLE);
  EXPECT_EQ(ipvar_getd(handle), 12.5);
  EXPECT_EQ(ipvar_setd(handle, 3.0), VAR_OK);
  // The type follows the value: 3.0 has no fraction, so setting it as a double leaves an integer.
  EXPECT_EQ(ipvar_type(handle), VAR_TYPE_INT);
  EXPECT_EQ(ipvar_geti(handle), 3);
  EXPECT_EQ(ipvar_sets(handle, "text"), VAR_OK);
  EXPECT_EQ(ipvar_gets(handle, buffer_), VAR_OK);
  EXPECT_STREQ(buffer_, "text");
  EXPECT_STREQ(handle->strval(), "text");
  EXPECT_EQ(ipvar_sets(handle, nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_gets(handle, nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_seti(handle, 0), VAR_OK);
  EXPECT_EQ(ipvar_wait(handle, 0), VAR_OK);
  // The wait above met 0 and turned it over, so a second wait for 0 fails.
  EXPECT_EQ(ipvar_wait(handle, 0), VAR_ERR_WAIT);
}

TEST_F(AccessTest, NullHandleReadsNothing) {
  EXPECT_EQ(ipvar_type(nullptr), VAR_ERR_PARAM);
  ipvar_lock(nullptr);
  ipvar_unlock(nullptr);
  EXPECT_EQ(ipvar_islock(nullptr), 0);
  EXPECT_EQ(ipvar_wait(nullptr, 0), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_geti(nullptr), 0);
  EXPECT_EQ(ipvar_getd(nullptr), 0.0);
  EXPECT_EQ(ipvar_gets(nullptr, buffer_), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_seti(nullptr, 1), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_setd(nullptr, 1.0), VAR_ERR_PARAM);
  EXPECT_EQ(ipvar_sets(nullptr, "1"), VAR_ERR_PARAM);
}

// A rename keeps the cell, so a handle taken under the old name writes the variable now found as
// "rate".
TEST_F(AccessTest, HandleFollowsARename) {
  ipvar *handle = get_ipvars("speed");
  var_info record = MakeRecord("rate", "", "0");
  // The update finds its variable by this id, as the record's name is already the new one.
  record.id = id_;
  ASSERT_EQ(update_var(&record), VAR_OK);
  EXPECT_EQ(ipvar_seti(handle, 5), VAR_OK);
  EXPECT_EQ(get_int_var("rate"), 5);
  EXPECT_EQ(get_int_var("speed"), VAR_ERR_NOT_FOUND);
}

}  // namespace
