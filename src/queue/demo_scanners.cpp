/*
 * Builds two ready-made scanner profiles in memory and, through seedDemoScanners, hands them to
 * the store. The identifiers are constants, so each call produces the same two keys, and the
 * caller supplies the check time.
 */
#include "queue/demo_scanners.h"

#include <chrono>

namespace pelorix::queue {

std::vector<protocol::ScannerInfo> DemoScannerProfiles(int64_t now) {
  protocol::ScannerInfo brother;
  brother.ID = "demo_brother_l2700dwr";
  brother.IP = "192.168.1.50";
  brother.Name = "Brother Бухгалтерия";
  brother.Model = "Brother MFC-L2700DWR";
  brother.Manufacturer = "Brother";
  brother.Icon = "mfp";
  brother.Location = "Каб. 204";
  brother.PreferredProtocol = "wsd";
  brother.DefaultSource = "platen";
  brother.DefaultColorMode = "color";
  brother.DefaultPaperSize = "a4";
  brother.DefaultDPI = 300;
  brother.HasWSD = true;
  brother.HasNative54921 = true;
  brother.HasESCL = false;
  brother.HasWIA = false;
  brother.SupportsPlaten = true;
  brother.SupportsADF = true;
  // This profile has a feeder but no duplex; the second one has both.
  brother.SupportsDuplex = false;
  brother.StatusText = "Готов (Демо)";
  brother.DiscoverySource = "Демо-режим";
  brother.Online = true;
  brother.LastCheckedUnix = now;

  protocol::ScannerInfo hp;
  hp.ID = "demo_hp_escl";
  hp.IP = "192.168.1.55";
  hp.Name = "HP Потоковый АПД";
  hp.Model = "HP LaserJet Pro M428fdw";
  hp.Manufacturer = "HP";
  hp.Icon = "adf";
  hp.Location = "Ресепшен";
  hp.PreferredProtocol = "escl";
  // A job sent with this source gets three pages from the demo executor, one sent with "platen"
  // gets a single page.
  hp.DefaultSource = "adf";
  hp.DefaultColorMode = "grayscale";
  hp.DefaultPaperSize = "a4";
  hp.DefaultDPI = 200;
  hp.HasWSD = true;
  hp.HasNative54921 = false;
  hp.HasESCL = true;
  hp.HasWIA = false;
  hp.SupportsPlaten = true;
  hp.SupportsADF = true;
  hp.SupportsDuplex = true;
  hp.StatusText = "Готов (Демо)";
  hp.DiscoverySource = "Демо-режим";
  hp.Online = true;
  hp.LastCheckedUnix = now;

  return {brother, hp};
}

void seedDemoScanners(storage::Store& store) {
  // The clock is read once, in Unix seconds, so both profiles carry the same LastCheckedUnix.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto& p : DemoScannerProfiles(now)) store.UpsertScanner(p);
}

}  // namespace pelorix::queue
