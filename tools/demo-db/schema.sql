-- Demo schema of the licence database: companies, products, licences, licence usage
-- statistics, global settings and the licence overview. The service never creates or
-- alters it; tools/demo-db/make-demo-db builds a database from it.

CREATE TABLE Company (
    CompanyID   INTEGER PRIMARY KEY,
    Name        TEXT    NOT NULL,
    Street      TEXT,
    PostalCode  TEXT,
    City        TEXT,
    Country     TEXT,
    Email       TEXT,
    Phone       TEXT,
    CreatedOn   TEXT    NOT NULL
);

CREATE TABLE Product (
    ProductID   INTEGER PRIMARY KEY,
    Name        TEXT    NOT NULL UNIQUE,
    Edition     TEXT,
    Version     TEXT    NOT NULL,
    Price       REAL    NOT NULL DEFAULT 0
);

CREATE TABLE License (
    LicenseGUID TEXT    NOT NULL PRIMARY KEY,          -- braced GUID, 38 characters
    CompanyID   INTEGER NOT NULL REFERENCES Company (CompanyID),
    ProductID   INTEGER NOT NULL REFERENCES Product (ProductID),
    LicenseKey  TEXT    NOT NULL UNIQUE,
    Seats       INTEGER NOT NULL DEFAULT 1,
    IssuedOn    TEXT    NOT NULL,
    ExpiresOn   TEXT,
    Active      INTEGER NOT NULL DEFAULT 1,
    Notes       TEXT,
    Signature   BLOB
);
CREATE INDEX License_CompanyID ON License (CompanyID);

CREATE TABLE LicenseStat (
    StatID        INTEGER PRIMARY KEY,
    LicenseGUID   TEXT    NOT NULL REFERENCES License (LicenseGUID),
    MachineName   TEXT    NOT NULL,
    LastSeen      TEXT    NOT NULL,
    LaunchCount   INTEGER NOT NULL DEFAULT 0,
    UsageHours    REAL    NOT NULL DEFAULT 0,
    ClientVersion TEXT
);
CREATE INDEX LicenseStat_LicenseGUID ON LicenseStat (LicenseGUID);

CREATE TABLE Settings (
    SettingID   INTEGER PRIMARY KEY,
    Name        TEXT    NOT NULL UNIQUE,
    Value       TEXT
);

CREATE VIEW LicenseView AS
SELECT l.LicenseGUID,
       c.Name     AS CompanyName,
       p.Name     AS ProductName,
       p.Version  AS ProductVersion,
       l.Seats,
       l.IssuedOn,
       l.ExpiresOn,
       l.Active,
       (SELECT COUNT(*) FROM LicenseStat s WHERE s.LicenseGUID = l.LicenseGUID) AS StatCount
FROM License l
JOIN Company c ON c.CompanyID = l.CompanyID
JOIN Product p ON p.ProductID = l.ProductID;
