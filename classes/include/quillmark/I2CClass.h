#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A bus master on one of the module's I2C buses.
class QM_CLASS_API I2CClass : public EntityClass {
  public:
    static constexpr uint8_t kClassCode = 8;
    // Binding resets the bus speed to 0.
    vErr init(Module *module, uint8_t index);

    // Transfers of at most 23 bytes; address is the 8-bit bus address.
    vErr read(uint8_t address, uint8_t length, uint8_t *buffer);
    vErr write(uint8_t address, uint8_t length, const uint8_t *data);
    vErr setPullup(uint8_t enable);
    // The bus speed code (0 to 3) sent with every transfer; nothing is sent here.
    vErr setSpeed(uint8_t speed);
    vErr getSpeed(uint8_t *speed);

  private:
    vErr transfer(const uint8_t *request, uint8_t length, const uint8_t *match, uint8_t matchLength,
                  uint8_t *reply, uint8_t *replyLength);

    uint8_t speed_ = 0;
};

} // namespace Veltrona::Quillmark
