#pragma once

namespace cloudsim {

class CloudSim;

class DeviceCallState {
public:
    explicit DeviceCallState(CloudSim &sim) : _sim(sim) {}

private:
    CloudSim &_sim;
};

}  // namespace cloudsim
