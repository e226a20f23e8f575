#pragma once
// A test with the automation class activated by class id from a temporary record, on the test's
// thread inside its apartment, over a fresh recording log.

#include <gtest/gtest.h>

#include "tests/agent/com_host.h"

namespace KezTest {

class ActivatedServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(apartment.Result(), S_OK);
        ASSERT_EQ(registry.RegisterTestModule(), S_OK) << KezPlatform::LastComErrorText();
        FacadeLog::Get().Clear();
        HRESULT hr;
        server = CreateServer(&hr);
        ASSERT_EQ(hr, S_OK) << KezPlatform::LastComErrorText();
        ASSERT_NE(server, nullptr);
        facade = FacadeLog::Get().Latest();
        ASSERT_NE(facade, nullptr);
    }
    // Releases the object (when the test still holds it) and checks that its facade went.
    void TearDown() override {
        if (server) server->Release();
        server = nullptr;
        apartment.Pump(0);
        FacadeLog::Get().Clear();
        EXPECT_EQ(FacadeLog::Get().Alive(), 0u);
    }

    Apartment apartment;
    TempRegistry registry;
    IDeridAdedED* server = nullptr;
    RecordingFacade* facade = nullptr;
};

}  // namespace KezTest
