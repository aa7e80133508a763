#include "link/PeerCredentials.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"

TEST(PeerCredentialsTable, ASocketNoProcessHoldsHasNoOwner) {
  plomartest::TempKeyTable keys;
  const std::string table = keys.path("tcp");
  ASSERT_TRUE(platform::fileio::atomicWrite(
      table,
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 20 4 30 10 -1\n"
      "   1: 0100007F:1F91 0100007F:0050 06 00000000:00000000 03:0000175D 00000000     0        0 0 3 0\n"
      "   2: 0100007F:1F92 0100007F:0050 05 00000000:00000000 03:0000175D 00000000     0        0 0 3 0\n",
      0600));
  struct Case {
    std::uint16_t peerPort;
    std::optional<uid_t> uid;
  };
  for (const Case& c : {Case{0x1F90, 1000}, Case{0x1F91, std::nullopt}, Case{0x1F92, std::nullopt},
                        Case{0x1F93, std::nullopt}}) {
    PeerCredentials::Endpoints e{0x7F000001, c.peerPort, 0x7F000001, 0x50};
    EXPECT_EQ(PeerCredentials::uidFromProcNetTcp(e, table), c.uid) << c.peerPort;
  }
}
