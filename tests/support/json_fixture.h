#pragma once

#include "core/ordered_json.h"

#include <gtest/gtest.h>

// A JSON value written in a test; a fixture that does not parse fails the test.
inline OrderedJson json(const char *text) {
    std::optional<OrderedJson> v = OrderedJson::parse(QByteArray(text));
    if (!v) ADD_FAILURE() << "bad fixture: " << text;
    return v.value_or(OrderedJson());
}
