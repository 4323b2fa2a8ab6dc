#pragma once
// EXPECT_THROW_MESSAGE(statement, Type, text): the statement throws Type (or a type derived
// from it) whose what() is exactly text.  Nothing thrown, another exception or another text
// is a non-fatal failure at the line of the macro, naming what happened; the test goes on.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace till::test {

// The what() of the exception being handled.  REQUIRES: called inside a catch block.
inline std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(an exception not derived from std::exception)";
  }
}

}  // namespace till::test

#define EXPECT_THROW_MESSAGE(statement, Type, text)                                       \
  do {                                                                                    \
    try {                                                                                 \
      statement;                                                                          \
      ADD_FAILURE() << "nothing thrown by " #statement "; expected " #Type ": "           \
                    << std::string(text);                                                 \
    } catch (const Type& vek_expect_throw_e) {                                            \
      EXPECT_EQ(std::string(vek_expect_throw_e.what()), std::string(text)) << #statement; \
    } catch (...) {                                                                       \
      ADD_FAILURE() << #statement " threw another exception than " #Type ": "             \
                    << ::till::test::CurrentExceptionText();                              \
    }                                                                                     \
  } while (false)
