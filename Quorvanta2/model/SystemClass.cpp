/*
 * Implements the system entity's operations as thin wrappers over the EntityClass UEI helpers,
 * each pairing one option code with an 8-bit, 32-bit or byte-string get or set, or a bare call.
 * init hands the module, command 3 and the entity index to EntityClass::init, after which every
 * method passes only its option and value. Signed readings (the temperatures and the unregulated
 * voltage and current) go through a local helper that fetches the unsigned 32-bit word and copies
 * its bits into an int32_t. The power behavior configuration travels as the raw bytes of a
 * uint32_t array, and a read is checked for a whole number of words.
 */
#include "SystemClass.h"

#include <cstring>

namespace Korvalen {
namespace Quorvanta {

namespace {

// Reads a 32-bit value as two's complement.
aErr _getSigned(EntityClass& entity, uint8_t option, int32_t* value) {
    // A null destination is refused before any request goes out.
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    // The device's word is fetched unsigned and only reinterpreted afterwards, so no separate
    // signed transfer is needed.
    aErr result = entity.getUEI32(option, &raw);
    // A stale-stream result still carries a value, so it is copied as well; on every other result
    // *value is left as it was.
    if (result == aErrNone || result == aErrStreamStale) {
        // Copying the bits keeps the two's complement pattern without any arithmetic conversion:
        // raw 0xFFFFFFF6 becomes -10.
        std::memcpy(value, &raw, sizeof raw);
    }
    return result;
}

} // namespace

// Binds this entity to the module and index with the fixed system command, so later requests need
// only their option.
void SystemClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, COMMAND, index);
}

aErr SystemClass::getModule(uint8_t* address) {
    return getUEI8(OPTION_MODULE, address);
}

aErr SystemClass::getRouter(uint8_t* address) {
    return getUEI8(OPTION_ROUTER, address);
}

aErr SystemClass::setRouter(uint8_t address) {
    return setUEI8(OPTION_ROUTER, address);
}

aErr SystemClass::getHBInterval(uint8_t* interval) {
    return getUEI8(OPTION_HB_INTERVAL, interval);
}

aErr SystemClass::setHBInterval(uint8_t interval) {
    return setUEI8(OPTION_HB_INTERVAL, interval);
}

aErr SystemClass::getLED(uint8_t* state) {
    return getUEI8(OPTION_LED, state);
}

aErr SystemClass::setLED(uint8_t state) {
    // Any non-zero state is narrowed to 1 before sending: a state of 5 sends 1, and only 0 sends
    // 0.
    return setUEI8(OPTION_LED, state != 0 ? 1 : 0);
}

aErr SystemClass::getBootSlot(uint8_t* slot) {
    return getUEI8(OPTION_BOOT_SLOT, slot);
}

aErr SystemClass::setBootSlot(uint8_t slot) {
    return setUEI8(OPTION_BOOT_SLOT, slot);
}

aErr SystemClass::getVersion(uint32_t* version) {
    return getUEI32(OPTION_VERSION, version);
}

aErr SystemClass::getModel(uint8_t* model) {
    return getUEI8(OPTION_MODEL, model);
}

aErr SystemClass::getSerialNumber(uint32_t* serialNumber) {
    return getUEI32(OPTION_SERIAL_NUMBER, serialNumber);
}

aErr SystemClass::save() {
    // Save, reset, logEvents and the factory resets carry no value; the option alone asks the
    // device to act.
    return callUEI(OPTION_SAVE);
}

aErr SystemClass::reset() {
    return callUEI(OPTION_RESET);
}

aErr SystemClass::getInputVoltage(uint32_t* voltage) {
    return getUEI32(OPTION_INPUT_VOLTAGE, voltage);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) {
    return getUEI8(OPTION_MODULE_HARDWARE_OFFSET, offset);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* address) {
    return getUEI8(OPTION_MODULE_BASE_ADDRESS, address);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) {
    return getUEI8(OPTION_MODULE_SOFTWARE_OFFSET, offset);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) {
    return setUEI8(OPTION_MODULE_SOFTWARE_OFFSET, offset);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* address) {
    return getUEI8(OPTION_ROUTER_ADDRESS_SETTING, address);
}

// Unlike setLED, the enable byte is sent unchanged, so values other than 0 and 1 reach the device
// as given.
aErr SystemClass::routeToMe(uint8_t enable) {
    return setUEI8(OPTION_ROUTE_TO_ME, enable);
}

aErr SystemClass::getInputCurrent(uint32_t* current) {
    return getUEI32(OPTION_INPUT_CURRENT, current);
}

aErr SystemClass::getUptime(uint32_t* uptime) {
    return getUEI32(OPTION_UPTIME, uptime);
}

aErr SystemClass::getMaximumTemperature(int32_t* temperature) {
    // Temperatures and unregulated readings may be negative, so they take the signed path instead
    // of getUEI32.
    return _getSigned(*this, OPTION_MAXIMUM_TEMPERATURE, temperature);
}

aErr SystemClass::logEvents() {
    return callUEI(OPTION_LOG_EVENTS);
}

aErr SystemClass::getUnregulatedVoltage(int32_t* voltage) {
    return _getSigned(*this, OPTION_UNREGULATED_VOLTAGE, voltage);
}

aErr SystemClass::getUnregulatedCurrent(int32_t* current) {
    return _getSigned(*this, OPTION_UNREGULATED_CURRENT, current);
}

aErr SystemClass::getTemperature(int32_t* temperature) {
    return _getSigned(*this, OPTION_TEMPERATURE, temperature);
}

aErr SystemClass::getMinimumTemperature(int32_t* temperature) {
    return _getSigned(*this, OPTION_MINIMUM_TEMPERATURE, temperature);
}

aErr SystemClass::getInputPowerSource(uint8_t* source) {
    return getUEI8(OPTION_INPUT_POWER_SOURCE, source);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) {
    return getUEI8(OPTION_INPUT_POWER_BEHAVIOR, behavior);
}

aErr SystemClass::setInputPowerBehavior(uint8_t behavior) {
    return setUEI8(OPTION_INPUT_POWER_BEHAVIOR, behavior);
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    // count is in words and is sent as bytes in host memory order: 3 words make 12 bytes.
    return setUEIBytes(OPTION_INPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<const uint8_t*>(words),
                       count * sizeof(uint32_t));
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    // capacity is in words and is passed on as bytes, so 4 words allow up to 16 bytes.
    aErr result = getUEIBytes(OPTION_INPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<uint8_t*>(words),
                              capacity * sizeof(uint32_t), count);
    // A byte count that is not a whole number of words is no configuration.
    if (result == aErrNone && getUEIBytesCheck(count, sizeof(uint32_t)) != aErrNone) {
        // Only a successful read is checked; an error from getUEIBytes is returned as it came, and
        // a count that is not a whole number of words turns success into aErrSize.
        return aErrSize;
    }
    return result;
}

aErr SystemClass::setName(const uint8_t* bytes, size_t length) {
    return setUEIBytes(OPTION_NAME, bytes, length);
}

aErr SystemClass::getName(uint8_t* bytes, size_t capacity, size_t* length) {
    // The name is passed through as bytes; this method adds no terminator, so length tells how
    // much of the buffer is valid.
    return getUEIBytes(OPTION_NAME, bytes, capacity, length);
}

aErr SystemClass::getPowerLimit(uint32_t* limit) {
    return getUEI32(OPTION_POWER_LIMIT, limit);
}

aErr SystemClass::getPowerLimitMax(uint32_t* limit) {
    return getUEI32(OPTION_POWER_LIMIT_MAX, limit);
}

aErr SystemClass::setPowerLimitMax(uint32_t limit) {
    return setUEI32(OPTION_POWER_LIMIT_MAX, limit);
}

aErr SystemClass::getPowerLimitState(uint32_t* state) {
    return getUEI32(OPTION_POWER_LIMIT_STATE, state);
}

aErr SystemClass::resetEntityToFactoryDefaults() {
    return callUEI(OPTION_RESET_ENTITY_TO_FACTORY_DEFAULTS);
}

// Unlike the entity reset above, this option applies to the whole device.
aErr SystemClass::resetDeviceToFactoryDefaults() {
    return callUEI(OPTION_RESET_DEVICE_TO_FACTORY_DEFAULTS);
}

aErr SystemClass::getLinkInterface(uint8_t* linkInterface) {
    return getUEI8(OPTION_LINK_INTERFACE, linkInterface);
}

aErr SystemClass::setLinkInterface(uint8_t linkInterface) {
    return setUEI8(OPTION_LINK_INTERFACE, linkInterface);
}

aErr SystemClass::getHardwareVersion(uint32_t* version) {
    return getUEI32(OPTION_HARDWARE_VERSION, version);
}

aErr SystemClass::getErrors(uint32_t* errors) {
    return getUEI32(OPTION_ERRORS, errors);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) {
    return getUEI8(OPTION_LED_MAX_BRIGHTNESS, brightness);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) {
    return setUEI8(OPTION_LED_MAX_BRIGHTNESS, brightness);
}

aErr SystemClass::getBuild(uint32_t* build) {
    return getUEI32(OPTION_BUILD, build);
}

aErr SystemClass::getProtocolFeatures(uint32_t* features) {
    return getUEI32(OPTION_PROTOCOL_FEATURES, features);
}

} // namespace Quorvanta
} // namespace Korvalen
