// The interface every database connector offers to the database job.
#pragma once

namespace tvx::sqlscan {

/// One connector object per database entry per job, used by one thread.
class SQLScanner {
public:
    virtual ~SQLScanner() = default;
};

}  // namespace tvx::sqlscan
