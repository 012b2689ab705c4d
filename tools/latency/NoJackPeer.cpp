#include "Peer.h"

namespace latency {

// This build found no libjack: the peer cannot run, and says how to get it.
PeerResult RunJackPeer(const PeerSettings &)
{
    PeerResult result;
    result.name = "jackd dummy";
    result.skipped = "this vexlo-latency was built without libjack: apt-get install jackd2 libjack-jackd2-dev, then "
                     "configure and build again; the peer is skipped";
    return result;
}

} // namespace latency
