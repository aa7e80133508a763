#include "backupset_db/DataBaseController.h"
