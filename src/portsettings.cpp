/*
 * Moves the port settings between the PortCOM section of the settings file and the arguments that
 * open the link. readPortSettings starts from PortSettings' defaults and lets each stored key
 * replace one field. writePortSettings stores the same five keys. linkArgumentsFor turns the list
 * indexes into the values InitialiseConcert takes.
 */
#include "portsettings.h"

#include "inifile.h"

namespace concert {

namespace {

const QString section = QStringLiteral("PortCOM");
const QString portNumberKey = QStringLiteral("NumPort");
const QString speedKey = QStringLiteral("Vitesse");
const QString dataBitsKey = QStringLiteral("Bits");
const QString parityKey = QStringLiteral("Parite");
const QString stopBitsKey = QStringLiteral("Arret");

// indexIn runs at compile time here, so moving 9600 or 8 within speedList or dataBitsList stops
// the build instead of changing the default selection.
static_assert(PortSettings{}.speedIndex == 6 && PortSettings{}.dataBitsIndex == 3,
              "the defaults are the lists' entries 9600 and 8");

} // namespace

PortSettings readPortSettings(const QString &path) {
    PortSettings settings;
    const IniSection stored = IniFile(path).readSection(section);
    // Each field's current default is the fallback, so a missing or non-numeric key leaves that
    // field as it was; list indexes are not range-checked here.
    settings.portNumber = stored.readInteger(portNumberKey, settings.portNumber);
    settings.speedIndex = stored.readInteger(speedKey, settings.speedIndex);
    settings.dataBitsIndex = stored.readInteger(dataBitsKey, settings.dataBitsIndex);
    settings.parityIndex = stored.readInteger(parityKey, settings.parityIndex);
    settings.stopBitsIndex = stored.readInteger(stopBitsKey, settings.stopBitsIndex);
    if (settings.portNumber < 1 || settings.portNumber > 99)
        settings.portNumber = 1;
    return settings;
}

void writePortSettings(const QString &path, const PortSettings &settings) {
    IniFile ini(path);
    ini.writeInteger(section, portNumberKey, settings.portNumber);
    ini.writeInteger(section, speedKey, settings.speedIndex);
    ini.writeInteger(section, dataBitsKey, settings.dataBitsIndex);
    ini.writeInteger(section, parityKey, settings.parityIndex);
    ini.writeInteger(section, stopBitsKey, settings.stopBitsIndex);
    ini.commit();
}

// With the defaults this gives {1, 9600, 8, 1, 1}: speed index 6 is 9600, data-bits index 3 is 8,
// and index 0 for parity and stop bits becomes code 1.
LinkArguments linkArgumentsFor(const PortSettings &settings) {
    return {settings.portNumber, speedForIndex(settings.speedIndex),
            dataBitsForIndex(settings.dataBitsIndex), parityCodeForIndex(settings.parityIndex),
            stopBitsCodeForIndex(settings.stopBitsIndex)};
}

} // namespace concert
