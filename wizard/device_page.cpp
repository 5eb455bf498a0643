#include "wizard/device_page.h"

#include <QEventLoop>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <thread>

#include "platform/message_box.h"
#include "wizard/wait_dialog.h"
#include "wizard/wizard_sheet.h"

using namespace platform;

CWInfoTable::CWInfoTable(const WizardProgram& program)
    : CPropertyPage(program.device), program_(program) {
    SetHeader(program.Text(program.ids.deviceTitle), program.Text(program.ids.deviceSubtitle));
    Messages().On(WM_DEVICES_SCANNED, [this](WPARAM devices, LPARAM) {
        return OnDevicesScanned(reinterpret_cast<DeviceList*>(devices));
    });
}

// The scanner's destructor waits for a running scan; its completion then finds this page's
// window gone and is dropped.
CWInfoTable::~CWInfoTable() = default;

QTreeWidget* CWInfoTable::List() const {
    return m_list;
}

bool CWInfoTable::OnInitDialog() {
    m_sheet = SheetOf(this);
    m_list = Item<QTreeWidget>(IDC_DEVICE_LIST);
    m_refresh = Item<QPushButton>(IDC_REFRESH);
    m_list->setHeaderLabels({QStringLiteral("Product"), QStringLiteral("Vendor"),
                             QStringLiteral("Revision"), QStringLiteral("Media"),
                             QStringLiteral("Size"), QStringLiteral("Label")});
    // The client width: the control as the template placed it, less its frame.
    const int w = m_list->width() - 2 * m_list->frameWidth();
    const int widths[] = {w / 4, w / 8, w / 8, w / 8, w / 8, w / 4};
    for (int c = 0; c < 6; ++c) {
        m_list->setColumnWidth(c, widths[c]);
    }
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        SetWaiting(true);
        StartScan();
    });
    connect(m_list, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
        m_selected = item != nullptr ? m_list->indexOfTopLevelItem(item) : -1;
    });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem*> chosen = m_list->selectedItems();
        m_selected = chosen.isEmpty() ? -1 : m_list->indexOfTopLevelItem(chosen.first());
        SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    });
    return true;
}

bool CWInfoTable::OnSetActive() {
    SetWaiting(true);
    StartScan();
    return true;
}

void CWInfoTable::SetWaiting(bool on) {
    if (on) {
        m_waitThread = new CWaitThread(program_, program_.ids.scanCaption, program_.ids.scanText,
                                       true, GetSafeHwnd(), this);
        m_waitThread->CreateThread();
        m_refresh->setEnabled(false);
        m_sheet->Button(IDCANCEL)->setEnabled(false);
        SetWizardButtons(0);
    } else {
        if (m_waitThread != nullptr) {
            m_waitThread->Close();
            m_waitThread = nullptr;
        }
        m_refresh->setEnabled(true);
        m_sheet->Button(IDCANCEL)->setEnabled(true);
        SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    }
    update();
}

void CWInfoTable::ScanComplete(void* context, DeviceList* devices) {
    SendNotifyMessage(reinterpret_cast<HWND>(context), WM_DEVICES_SCANNED,
                      reinterpret_cast<WPARAM>(devices), 0);
}

void CWInfoTable::StartScan() {
    m_scanner.Start(&CWInfoTable::ScanComplete, reinterpret_cast<void*>(GetSafeHwnd()),
                    m_sheet->m_transport, program_.burner);
}

LRESULT CWInfoTable::OnDevicesScanned(DeviceList* devices) {
    m_list->clear();
    m_devices = devices;
    for (int i = 0; i < devices->Count(); ++i) {
        const DeviceRecord& r = devices->At(i);
        auto* row = new QTreeWidgetItem(m_list);
        row->setText(0, QString::fromLocal8Bit(r.productId));
        row->setText(1, QString::fromLocal8Bit(r.vendorId));
        row->setText(2, QString::fromLocal8Bit(r.revision));
        row->setText(3, QString::fromLocal8Bit(r.mediaName));
        row->setText(4, QString::fromLocal8Bit(r.sizeText));
        row->setText(5, QString::fromUtf8(r.volumeLabel));
    }
    SetWaiting(false);
    m_selected = 0;
    if (m_list->topLevelItemCount() > 0) {
        m_list->setCurrentItem(m_list->topLevelItem(0));
        m_list->topLevelItem(0)->setSelected(true);
    }
    return 1;
}

LRESULT CWInfoTable::OnWizardNext() {
    const QModelIndex current = m_list->currentIndex();
    m_selected = current.isValid() ? current.row() : -1;
    if (m_selected < 0 || m_devices == nullptr) {
        MessageBox(this, program_.Text(program_.ids.selectDevice), MB_OK | MB_ICONWARNING);
        return -1;
    }
    if (program_.burner) {
        return CheckKorvane();
    }
    return CheckVantrel(m_devices->At(m_selected));
}

LRESULT CWInfoTable::CheckVantrel(const DeviceRecord& r) {
    if (r.discType == kDiscTypeNoDisc) {
        MessageBox(this, program_.Text(program_.ids.noDisc), MB_OK | MB_ICONERROR);
        return -1;
    }
    if (r.usedBytes == 0 || r.isBlank) {
        MessageBox(this, program_.Text(program_.ids.blankDisc), MB_OK | MB_ICONERROR);
        return -1;
    }
    m_sheet->m_device = r;
    return 0;
}

LRESULT CWInfoTable::CheckKorvane() {
    // The disc may have changed since the scan: probe the chosen drive again, off the GUI
    // thread, while the box animates over the wizard.
    m_waitThread = new CWaitThread(program_, program_.ids.refreshCaption, program_.ids.refreshText,
                                   true, GetSafeHwnd(), this);
    m_waitThread->CreateThread();
    QEventLoop loop;
    std::thread probe([this, &loop] {
        m_scanner.Probe(m_selected);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    probe.join();
    m_waitThread->Close();
    m_waitThread = nullptr;

    const DeviceRecord& r = m_devices->At(m_selected);
    int flag = -1;
    switch (r.discType) {
        case 2:
        case 11:
            flag = kMediaWriteCdR;
            break;
        case 3:
        case 12:
            flag = kMediaWriteCdRw;
            break;
        case 5:
            flag = kMediaWriteDvdR;
            break;
        case 6:
            flag = kMediaWriteDvdRam;
            break;
        case 7:
        case 8:
            flag = kMediaWriteDvdRw;
            break;
        case 9:
            flag = kMediaWriteDvdPlusRw;
            break;
        case 13:
            flag = kMediaWriteDvdPlusR;
            break;
        case 15:
            flag = kMediaWriteDvdPlusRDl;
            break;
        case 16:
            flag = kMediaWriteDvdRDl;
            break;
        default:
            break;
    }
    int message = 0;
    if (r.discType == kDiscTypeNoDisc) {
        message = program_.ids.noMedia;
    } else if (flag < 0) {
        message = program_.ids.notWritable;
    } else if (r.mediaFormats.flags[flag - 4] == 0) {
        message = program_.ids.unsupported;
    } else if (!r.isBlank) {
        message = program_.ids.notBlank;
    }
    if (message != 0) {
        MessageBox(this, program_.Text(message), MB_OK | MB_ICONERROR);
        return -1;
    }
    m_sheet->m_device = r;
    return 0;
}
