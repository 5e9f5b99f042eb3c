#pragma once
// The broker task's side of discovery: a searcher's beacon is answered by publishing the shared
// device's link specifier for a while.

#include <cstdint>

class vServer_ZeroMQ;

class BeaconAnswer {
  public:
    explicit BeaconAnswer(vServer_ZeroMQ &broker) : broker_(broker) {}

    // Takes one message the beacon heard and answers it when it is a search.
    void takeMessage();
    // Ends an answer that has been published for its whole period.
    void quietenWhenDue();

  private:
    vServer_ZeroMQ &broker_;
    uint32_t answeredAt_ = 0;
    bool answering_ = false;
};
