#pragma once
// The fixture of the tests that drive the output pin outside a graph: a filter object made
// directly (one reference, released at the end) and its output pin.

#include "filter/KVSource.h"
#include "filter/KVSourceOutputPin.h"

#include <gtest/gtest.h>

namespace kvtest {

class PinOutsideGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        HRESULT hr = E_FAIL;
        CUnknown* object = CKVSource::CreateInstance(nullptr, &hr);
        ASSERT_NE(object, nullptr);
        object->NonDelegatingAddRef();
        m_filter = static_cast<CKVSource*>(object);
        m_pin = m_filter->OutputPin();
        ASSERT_NE(m_pin, nullptr);
    }
    void TearDown() override
    {
        if (m_filter != nullptr) {
            m_filter->NonDelegatingRelease();
            m_filter = nullptr;
        }
    }

    CKVSource* m_filter = nullptr;
    CKVSourceOutputPin* m_pin = nullptr;
};

}  // namespace kvtest
