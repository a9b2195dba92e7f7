// The second reference of the start-up benchmark: the recorder's own dialog template (its forty
// controls and the skin's bitmaps in its resources) shown through the same framework with nothing
// behind it: no application data, tracks, engines, skin or waveforms. Ends on Escape.
#include "app/res/resource.h"
#include "mfc/CDialog.h"
#include "mfc/CWinApp.h"

namespace {

class CTemplateApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    CDialog dialog(IDD_MAIN_DIALOG);
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
  }
};

CTemplateApp theApp;

}  // namespace
