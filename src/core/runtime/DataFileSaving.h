#pragma once
// What the backup manager's recurring save needs of the root object: the user record written to
// USER_FILEPATH and the main data file to DATA_FILEPATH. The root object implements it (each save
// refuses until it marks saving safe); without one, the save work only logs.

namespace Velmora {

class DataFileSaving {
public:
    virtual ~DataFileSaving() = default;
    virtual void saveUser() = 0;
    virtual void saveData() = 0;
};

} // namespace Velmora
