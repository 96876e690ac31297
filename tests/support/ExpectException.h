#pragma once
// Runs a call that must throw E and returns the exception's message (without the throw site),
// so that a test can check both the kind and the words of a failure.

#include "platform/Exceptions.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace Velmora::Testing {

template <class E> std::string messageOfThrown(const std::function<void()>& call) {
    try {
        call();
    } catch (E& e) {
        return e.getMessage();
    } catch (ExceptionWithLine& e) {
        ADD_FAILURE() << "a different exception was thrown: " << e.what();
        return "<wrong exception>";
    }
    ADD_FAILURE() << "nothing was thrown";
    return "<nothing thrown>";
}

// Runs a call and returns the message of the Exception it throws, or "" when it throws none:
// for tables in which some cases must succeed.
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (Exception& e) {
        return e.getMessage();
    }
    return "";
}

} // namespace Velmora::Testing
