/*
 * Tests how the tray menu and the heartbeat line are built from a BridgeIdentity, where the
 * pairing code and the bridge id may each be absent. Each case goes through identity_with and
 * compares the exact labels it gets back.
 */
#include "tray.h"

#include <gtest/gtest.h>

namespace nimo_bridge {
namespace {

using platform::desktop::MenuItem;

// Either field may be left as nullopt, so one helper covers both registered and unregistered
// identities.
BridgeIdentity identity_with(std::optional<std::string> code, std::optional<std::string> id) {
  BridgeIdentity identity;
  identity.pairing_code = std::move(code);
  identity.bridge_id = std::move(id);
  return identity;
}

TEST(TrayMenuItems, TenItemsInOrderWithTheirTextsAndFlags) {
  // The second argument is the app name and appears only in the quit label; the 36-byte id is
  // shown only as its first 8 bytes plus an ellipsis.
  auto items = tray_menu_items(identity_with("K7Q-42X", "0f3c9a1e-5b2d-4c8e-9a7f-123456789abc"),
                               "nimo-bridge");
  const struct {
    MenuItem::Kind kind;
    const char* label;
    bool enabled;
  } expected[] = {
      {MenuItem::Kind::text, "Pair code: K7Q-42X", false},
      {MenuItem::Kind::text, "Bridge 0f3c9a1e…", false},
      {MenuItem::Kind::separator, "", true},
      {MenuItem::Kind::text, "Show window", true},
      {MenuItem::Kind::text, "Copy pair code", true},
      {MenuItem::Kind::text, "Open app.nimo.example", true},
      {MenuItem::Kind::text, "Show data folder", true},
      {MenuItem::Kind::separator, "", true},
      {MenuItem::Kind::text, "Restart bridge", true},
      {MenuItem::Kind::quit, "Quit nimo-bridge", true},
  };
  // ASSERT rather than EXPECT, so the loop never indexes past the shorter list when the counts
  // differ.
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, expected[i].kind) << i;
    EXPECT_EQ(items[i].label, expected[i].label) << i;
    EXPECT_EQ(items[i].enabled, expected[i].enabled) << i;
  }
}

// An absent code reads "paired" and an absent id reads "unregistered". Ids of 8 bytes or fewer
// still get the ellipsis. A 9-byte id of three 3-byte characters keeps two of them (6 bytes),
// since the cut never splits a character.
TEST(TrayMenuItems, PairingAndBridgeLinesFromTheIdentity) {
  const struct {
    std::optional<std::string> code;
    std::optional<std::string> id;
    const char* pair_line;
    const char* bridge_line;
  } cases[] = {
      {std::nullopt, std::nullopt, "Pair code: paired", "Bridge: unregistered"},
      {"", "abc", "Pair code: ", "Bridge abc…"},
      {"X", "abcdefgh", "Pair code: X", "Bridge abcdefgh…"},
      {"X", "abcdefghijkl", "Pair code: X", "Bridge abcdefgh…"},
      // The 8th byte is the first half of "é": the cut goes back to the character before it.
      {"X", "abcdefg\xC3\xA9xyz", "Pair code: X", "Bridge abcdefg…"},
      {"X", "abcdefgh\xC3\xA9", "Pair code: X", "Bridge abcdefgh…"},
      {"X", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "Pair code: X",
       "Bridge \xE2\x82\xAC\xE2\x82\xAC…"},
  };
  for (const auto& c : cases) {
    auto items = tray_menu_items(identity_with(c.code, c.id), "x");
    EXPECT_EQ(items[0].label, c.pair_line);
    EXPECT_EQ(items[1].label, c.bridge_line);
  }
  // tray_pair_text gives the same "paired" text on its own, without the prefix.
  EXPECT_EQ(tray_pair_text(identity_with(std::nullopt, "id")), "paired");
}

// The heartbeat uses its own placeholders for absent fields ("—" and "<unregistered>"), not the
// tray's texts.
TEST(Heartbeat, LineCarriesTheStartupTexts) {
  auto unregistered = identity_with(std::nullopt, std::nullopt);
  EXPECT_EQ(
      heartbeat_line(heartbeat_pairing_text(unregistered), heartbeat_bridge_text(unregistered)),
      "bridge alive  pairing_code=—  bridge_id=<unregistered>");
  auto registered = identity_with("K7Q-42X", "b-1");
  EXPECT_EQ(heartbeat_line(heartbeat_pairing_text(registered), heartbeat_bridge_text(registered)),
            "bridge alive  pairing_code=K7Q-42X  bridge_id=b-1");
}

}  // namespace
}  // namespace nimo_bridge
