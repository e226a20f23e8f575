// The agent server's own module: activated by class id, the automation class drives the real
// facade and its hub through the interface's virtual table.
#include <gtest/gtest.h>

#include "tests/agent/com_host.h"

namespace {

using KezTest::Bstr;

TEST(ServerModule, MethodsReachTheRealFacade) {
    KezTest::Apartment apartment;
    ASSERT_EQ(apartment.Result(), S_OK);
    KezTest::TempRegistry registry;
    ASSERT_EQ(
        registry.Register(KezPlatform::RegistrationScope::kUser, KezTest::PrivateCopy(KEZ_SERVER_MODULE)),
        S_OK)
        << KezPlatform::LastComErrorText();
    HRESULT hr;
    IDeridAdedED* server = KezTest::CreateServer(&hr);
    ASSERT_EQ(hr, S_OK) << KezPlatform::LastComErrorText();
    ASSERT_NE(server, nullptr);

    // A session the server never issued: refused with its code and text.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(server->CloseCallSession(41, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    int32_t code = 0;
    EXPECT_EQ(server->GetKezErrorCode(&code), S_OK);
    EXPECT_EQ(code, 272);
    Bstr text;
    EXPECT_EQ(server->GetKezErrorText(text.out()), S_OK);
    EXPECT_EQ(text.str(), u"Unable to find provided SessionId");

    // A dial through a peer never added fails at once and leaves nothing to close.
    uint64_t id = 0;
    Bstr empty(u""), caller(u"c"), number(u"200"), peer(u"nobody");
    EXPECT_EQ(server->DialCallSession(caller.get(), caller.get(), number.get(), peer.get(), 30, empty.get(),
                                      empty.get(), empty.get(), empty.get(), 1.0, &id),
              S_OK);
    EXPECT_EQ(id, ~uint64_t{0});
    EXPECT_EQ(server->GetKezErrorCode(&code), S_OK);
    EXPECT_EQ(code, 253);

    apartment.Pump(0);
    server->Release();
    apartment.Pump(0);
}

}  // namespace
