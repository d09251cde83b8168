#include "cloud_sim.h"
#include "device_call_state.h"

namespace cloudsim {

void CloudSim::installDeviceCallRoutes() {}

}  // namespace cloudsim
