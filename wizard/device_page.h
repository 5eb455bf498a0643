// The device page: scans for drives behind the wait box, lists them, and on Next checks that
// the chosen drive's disc suits the program before handing its record to the wizard.
#pragma once

#include "device/device_scanner.h"
#include "platform/property_sheet.h"
#include "wizard/program.h"

class CWaitThread;
class CWizardSheet;
class QPushButton;
class QTreeWidget;

class CWInfoTable : public platform::CPropertyPage {
public:
    explicit CWInfoTable(const WizardProgram& program);
    ~CWInfoTable() override;

    bool OnInitDialog() override;
    bool OnSetActive() override;
    platform::LRESULT OnWizardNext() override;

    // The rows mirror the scanner's list entry for entry.
    QTreeWidget* List() const;
    const DeviceList* Devices() const { return m_devices; }
    DeviceScanner& Scanner() { return m_scanner; }
    bool Waiting() const { return m_waitThread != nullptr; }

private:
    void SetWaiting(bool on);
    void StartScan();
    platform::LRESULT OnDevicesScanned(DeviceList* devices);
    platform::LRESULT CheckVantrel(const DeviceRecord& r);
    platform::LRESULT CheckKorvane();
    static void ScanComplete(void* context, DeviceList* devices);

    const WizardProgram& program_;
    CWizardSheet* m_sheet = nullptr;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_refresh = nullptr;
    int m_selected = -1;
    CWaitThread* m_waitThread = nullptr;
    DeviceScanner m_scanner;
    DeviceList* m_devices = nullptr;
};
