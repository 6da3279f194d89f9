#pragma once
// Names of the classes and members that the client and the test server read and write by
// name; `used_members` lists each (class, member) pair so one test proves they all exist.
#include <string_view>

namespace ieee2030_5::names {

#define IEEE2030_5_NAME(n) inline constexpr std::string_view n = #n
// Classes.
IEEE2030_5_NAME(DeviceCapability); IEEE2030_5_NAME(EndDeviceList); IEEE2030_5_NAME(EndDevice);
IEEE2030_5_NAME(Registration); IEEE2030_5_NAME(FunctionSetAssignmentsList);
IEEE2030_5_NAME(FunctionSetAssignments); IEEE2030_5_NAME(Time); IEEE2030_5_NAME(DeviceInformation);
IEEE2030_5_NAME(ResponseList); IEEE2030_5_NAME(Response); IEEE2030_5_NAME(LogEventList);
IEEE2030_5_NAME(LogEvent); IEEE2030_5_NAME(DERList); IEEE2030_5_NAME(DER);
IEEE2030_5_NAME(DERCapability); IEEE2030_5_NAME(DERSettings); IEEE2030_5_NAME(DERStatus);
IEEE2030_5_NAME(DERAvailability); IEEE2030_5_NAME(DERProgramList); IEEE2030_5_NAME(DERProgram);
IEEE2030_5_NAME(DefaultDERControl); IEEE2030_5_NAME(DERControlBase); IEEE2030_5_NAME(DERControlList);
IEEE2030_5_NAME(DERControl); IEEE2030_5_NAME(DERCurveList); IEEE2030_5_NAME(DERCurve);
IEEE2030_5_NAME(CurveData); IEEE2030_5_NAME(PowerFactorWithExcitation); IEEE2030_5_NAME(FixedVar);
IEEE2030_5_NAME(FreqDroopType); IEEE2030_5_NAME(MirrorUsagePointList); IEEE2030_5_NAME(MirrorUsagePoint);
IEEE2030_5_NAME(MirrorMeterReading); IEEE2030_5_NAME(MirrorReadingSet); IEEE2030_5_NAME(Reading);
IEEE2030_5_NAME(ReadingType); IEEE2030_5_NAME(UsagePointList); IEEE2030_5_NAME(UsagePoint);
IEEE2030_5_NAME(MeterReadingList); IEEE2030_5_NAME(MeterReading);
// Links and list links.
IEEE2030_5_NAME(EndDeviceListLink); IEEE2030_5_NAME(MirrorUsagePointListLink); IEEE2030_5_NAME(TimeLink);
IEEE2030_5_NAME(DERProgramListLink); IEEE2030_5_NAME(ResponseSetListLink); IEEE2030_5_NAME(UsagePointListLink);
IEEE2030_5_NAME(RegistrationLink); IEEE2030_5_NAME(FunctionSetAssignmentsListLink);
IEEE2030_5_NAME(DERListLink); IEEE2030_5_NAME(DeviceInformationLink); IEEE2030_5_NAME(LogEventListLink);
IEEE2030_5_NAME(DefaultDERControlLink); IEEE2030_5_NAME(DERControlListLink); IEEE2030_5_NAME(DERCurveListLink);
IEEE2030_5_NAME(ActiveDERControlListLink); IEEE2030_5_NAME(DERCapabilityLink); IEEE2030_5_NAME(DERSettingsLink);
IEEE2030_5_NAME(DERStatusLink); IEEE2030_5_NAME(DERAvailabilityLink); IEEE2030_5_NAME(MeterReadingListLink);
IEEE2030_5_NAME(ReadingLink); IEEE2030_5_NAME(ReadingTypeLink);
// Simple members.
IEEE2030_5_NAME(href); IEEE2030_5_NAME(all); IEEE2030_5_NAME(results); IEEE2030_5_NAME(pollRate);
IEEE2030_5_NAME(subscribable); IEEE2030_5_NAME(mRID); IEEE2030_5_NAME(description); IEEE2030_5_NAME(version);
IEEE2030_5_NAME(sFDI); IEEE2030_5_NAME(lFDI); IEEE2030_5_NAME(changedTime); IEEE2030_5_NAME(postRate);
IEEE2030_5_NAME(pIN); IEEE2030_5_NAME(dateTimeRegistered); IEEE2030_5_NAME(primacy);
IEEE2030_5_NAME(currentTime); IEEE2030_5_NAME(localTime); IEEE2030_5_NAME(dstStartTime); IEEE2030_5_NAME(dstEndTime);
IEEE2030_5_NAME(dstOffset); IEEE2030_5_NAME(tzOffset); IEEE2030_5_NAME(quality);
IEEE2030_5_NAME(displacement); IEEE2030_5_NAME(multiplier); IEEE2030_5_NAME(excitation); IEEE2030_5_NAME(value);
IEEE2030_5_NAME(refType); IEEE2030_5_NAME(deviceLFDI); IEEE2030_5_NAME(roleFlags);
IEEE2030_5_NAME(serviceCategoryKind); IEEE2030_5_NAME(status); IEEE2030_5_NAME(uom);
IEEE2030_5_NAME(accumulationBehaviour); IEEE2030_5_NAME(powerOfTenMultiplier); IEEE2030_5_NAME(xvalue);
IEEE2030_5_NAME(yvalue); IEEE2030_5_NAME(creationTime); IEEE2030_5_NAME(curveType); IEEE2030_5_NAME(vRef);
IEEE2030_5_NAME(xMultiplier); IEEE2030_5_NAME(yMultiplier); IEEE2030_5_NAME(yRefType);
IEEE2030_5_NAME(autonomousVRefEnable); IEEE2030_5_NAME(autonomousVRefTimeConstant); IEEE2030_5_NAME(openLoopTms);
IEEE2030_5_NAME(modesSupported); IEEE2030_5_NAME(modesEnabled); IEEE2030_5_NAME(rtgNormalCategory);
IEEE2030_5_NAME(rtgAbnormalCategory); IEEE2030_5_NAME(alarmStatus); IEEE2030_5_NAME(dBOF); IEEE2030_5_NAME(dBUF);
IEEE2030_5_NAME(kOF); IEEE2030_5_NAME(kUF);
IEEE2030_5_NAME(setESDelay); IEEE2030_5_NAME(setESHighFreq); IEEE2030_5_NAME(setESHighVolt);
IEEE2030_5_NAME(setESLowFreq); IEEE2030_5_NAME(setESLowVolt); IEEE2030_5_NAME(setESRampTms);
IEEE2030_5_NAME(setESRandomDelay);
// Complex members named apart from their class.
IEEE2030_5_NAME(opModConnect); IEEE2030_5_NAME(opModEnergize); IEEE2030_5_NAME(opModFixedPFInjectW);
IEEE2030_5_NAME(opModFixedPFAbsorbW); IEEE2030_5_NAME(opModMaxLimW); IEEE2030_5_NAME(opModFixedVar);
IEEE2030_5_NAME(opModFreqDroop); IEEE2030_5_NAME(opModVoltVar); IEEE2030_5_NAME(opModVoltWatt);
IEEE2030_5_NAME(opModWattVar); IEEE2030_5_NAME(opModHVRTMustTrip); IEEE2030_5_NAME(opModLVRTMustTrip);
IEEE2030_5_NAME(opModHVRTMomentaryCessation); IEEE2030_5_NAME(opModLVRTMomentaryCessation);
IEEE2030_5_NAME(opModHFRTMustTrip); IEEE2030_5_NAME(opModLFRTMustTrip); IEEE2030_5_NAME(operationalModeStatus);
IEEE2030_5_NAME(genConnectStatus); IEEE2030_5_NAME(rtgMaxW); IEEE2030_5_NAME(rtgOverExcitedW);
IEEE2030_5_NAME(rtgOverExcitedPF); IEEE2030_5_NAME(rtgUnderExcitedW); IEEE2030_5_NAME(rtgUnderExcitedPF);
IEEE2030_5_NAME(rtgMaxVA); IEEE2030_5_NAME(rtgMaxVar); IEEE2030_5_NAME(rtgMaxVarNeg);
IEEE2030_5_NAME(rtgMaxChargeRateW); IEEE2030_5_NAME(rtgMaxChargeRateVA); IEEE2030_5_NAME(rtgVNom);
IEEE2030_5_NAME(rtgMaxV); IEEE2030_5_NAME(rtgMinV); IEEE2030_5_NAME(rtgReactiveSusceptance);
IEEE2030_5_NAME(setMaxW); IEEE2030_5_NAME(setMaxVA); IEEE2030_5_NAME(setMaxVar); IEEE2030_5_NAME(setMaxVarNeg);
IEEE2030_5_NAME(setMinPFOverExcited); IEEE2030_5_NAME(setMinPFUnderExcited); IEEE2030_5_NAME(setMaxChargeRateW);
IEEE2030_5_NAME(setMaxChargeRateVA);
#undef IEEE2030_5_NAME

struct UsedMember {
    std::string_view cls;
    std::string_view member;
};

/// Every (class, member) that the client and the test server touch by name.
inline constexpr UsedMember used_members[] = {
    {DeviceCapability, href}, {DeviceCapability, pollRate}, {DeviceCapability, EndDeviceListLink},
    {DeviceCapability, MirrorUsagePointListLink}, {DeviceCapability, TimeLink},
    {DeviceCapability, DERProgramListLink}, {DeviceCapability, ResponseSetListLink},
    {DeviceCapability, UsagePointListLink},
    {EndDeviceList, EndDevice}, {EndDeviceList, subscribable}, {EndDeviceList, all}, {EndDeviceList, results},
    {EndDeviceList, pollRate},
    {EndDevice, sFDI}, {EndDevice, lFDI}, {EndDevice, RegistrationLink},
    {EndDevice, FunctionSetAssignmentsListLink}, {EndDevice, DERListLink}, {EndDevice, DeviceInformationLink},
    {EndDevice, LogEventListLink}, {EndDevice, changedTime}, {EndDevice, postRate}, {EndDevice, subscribable},
    {Registration, pIN}, {Registration, dateTimeRegistered}, {Registration, pollRate},
    {FunctionSetAssignmentsList, FunctionSetAssignments}, {FunctionSetAssignments, TimeLink},
    {FunctionSetAssignments, DERProgramListLink}, {FunctionSetAssignments, ResponseSetListLink},
    {FunctionSetAssignments, mRID}, {FunctionSetAssignments, description}, {FunctionSetAssignments, subscribable},
    {Time, currentTime}, {Time, localTime}, {Time, dstStartTime}, {Time, dstEndTime}, {Time, dstOffset},
    {Time, tzOffset}, {Time, quality}, {Time, pollRate},
    {ResponseList, Response}, {LogEventList, LogEvent}, {LogEventList, all}, {LogEventList, results},
    {DERList, DER}, {DER, DERCapabilityLink}, {DER, DERSettingsLink}, {DER, DERStatusLink},
    {DER, DERAvailabilityLink}, {DER, subscribable},
    {DERProgramList, DERProgram}, {DERProgram, primacy}, {DERProgram, description}, {DERProgram, mRID},
    {DERProgram, DefaultDERControlLink}, {DERProgram, DERControlListLink}, {DERProgram, DERCurveListLink},
    {DERProgram, ActiveDERControlListLink},
    {DefaultDERControl, DERControlBase}, {DefaultDERControl, version}, {DefaultDERControl, setESDelay},
    {DefaultDERControl, setESHighFreq}, {DefaultDERControl, setESHighVolt}, {DefaultDERControl, setESLowFreq},
    {DefaultDERControl, setESLowVolt}, {DefaultDERControl, setESRampTms}, {DefaultDERControl, setESRandomDelay},
    {DERControlBase, opModConnect}, {DERControlBase, opModEnergize}, {DERControlBase, opModFixedPFInjectW},
    {DERControlBase, opModFixedPFAbsorbW}, {DERControlBase, opModMaxLimW}, {DERControlBase, opModFixedVar},
    {DERControlBase, opModFreqDroop}, {DERControlBase, opModVoltVar}, {DERControlBase, opModVoltWatt},
    {DERControlBase, opModWattVar}, {DERControlBase, opModHVRTMustTrip}, {DERControlBase, opModLVRTMustTrip},
    {DERControlBase, opModHVRTMomentaryCessation}, {DERControlBase, opModLVRTMomentaryCessation},
    {DERControlBase, opModHFRTMustTrip}, {DERControlBase, opModLFRTMustTrip},
    {PowerFactorWithExcitation, displacement}, {PowerFactorWithExcitation, multiplier},
    {PowerFactorWithExcitation, excitation}, {FixedVar, value}, {FixedVar, refType},
    {FreqDroopType, dBOF}, {FreqDroopType, dBUF}, {FreqDroopType, kOF}, {FreqDroopType, kUF},
    {FreqDroopType, openLoopTms},
    {DERControlList, DERControl}, {DERCurveList, DERCurve}, {DERCurve, CurveData}, {DERCurve, creationTime},
    {DERCurve, curveType}, {DERCurve, vRef}, {DERCurve, xMultiplier}, {DERCurve, yMultiplier},
    {DERCurve, yRefType}, {DERCurve, autonomousVRefEnable}, {DERCurve, autonomousVRefTimeConstant},
    {DERCurve, openLoopTms}, {CurveData, xvalue}, {CurveData, yvalue}, {CurveData, excitation},
    {DERCapability, modesSupported}, {DERCapability, rtgNormalCategory}, {DERCapability, rtgAbnormalCategory},
    {DERCapability, rtgMaxW}, {DERCapability, rtgOverExcitedW}, {DERCapability, rtgOverExcitedPF},
    {DERCapability, rtgUnderExcitedW}, {DERCapability, rtgUnderExcitedPF}, {DERCapability, rtgMaxVA},
    {DERCapability, rtgMaxVar}, {DERCapability, rtgMaxVarNeg}, {DERCapability, rtgMaxChargeRateW},
    {DERCapability, rtgMaxChargeRateVA}, {DERCapability, rtgVNom}, {DERCapability, rtgMaxV},
    {DERCapability, rtgMinV}, {DERCapability, rtgReactiveSusceptance},
    {DERSettings, setMaxW}, {DERSettings, setMaxVA}, {DERSettings, setMaxVar}, {DERSettings, setMaxVarNeg},
    {DERSettings, setMinPFOverExcited}, {DERSettings, setMinPFUnderExcited}, {DERSettings, setMaxChargeRateW},
    {DERSettings, setMaxChargeRateVA}, {DERSettings, modesEnabled},
    {DERStatus, operationalModeStatus}, {DERStatus, genConnectStatus}, {DERStatus, alarmStatus},
    {MirrorUsagePointList, MirrorUsagePoint}, {MirrorUsagePointList, href}, {MirrorUsagePointList, all},
    {MirrorUsagePoint, mRID}, {MirrorUsagePoint, description}, {MirrorUsagePoint, deviceLFDI},
    {MirrorUsagePoint, postRate}, {MirrorUsagePoint, MirrorMeterReading}, {MirrorUsagePoint, roleFlags},
    {MirrorUsagePoint, serviceCategoryKind}, {MirrorUsagePoint, status},
    {MirrorMeterReading, mRID}, {MirrorMeterReading, description}, {MirrorMeterReading, ReadingType},
    {MirrorMeterReading, MirrorReadingSet}, {MirrorMeterReading, Reading}, {MirrorReadingSet, Reading},
    {Reading, value}, {ReadingType, uom}, {ReadingType, accumulationBehaviour},
    {ReadingType, powerOfTenMultiplier},
    {UsagePointList, UsagePoint}, {UsagePoint, MeterReadingListLink}, {UsagePoint, roleFlags},
    {UsagePoint, serviceCategoryKind}, {UsagePoint, status}, {UsagePoint, deviceLFDI},
    {MeterReadingList, MeterReading}, {MeterReading, description}, {MeterReading, ReadingLink},
    {MeterReading, ReadingTypeLink}, {MeterReading, mRID},
};

}  // namespace ieee2030_5::names
