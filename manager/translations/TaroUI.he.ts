<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="he_IL">
<context>
    <name>TaroApp</name>
    <message>
        <source>Plume Server</source>
        <translation>Plume Server</translation>
    </message>
    <message>
        <source>Plume Server (Started)</source>
        <translation>Plume Server (פועל)</translation>
    </message>
    <message>
        <source>Plume Server (Stopped)</source>
        <translation>Plume Server (עצור)</translation>
    </message>
    <message>
        <source>Plume Server (Not Running)</source>
        <translation>Plume Server (לא רץ)</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>הצג</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>הסתר</translation>
    </message>
    <message>
        <source>Start Server</source>
        <translation>הפעל שרת</translation>
    </message>
    <message>
        <source>Stop Server</source>
        <translation>עצור שרת</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>יציאה</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>שרת</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>תיקיות</translation>
    </message>
    <message>
        <source>Accounts</source>
        <translation>חשבונות</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>יומן</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>הגדרות</translation>
    </message>
    <message>
        <source>About</source>
        <translation>אודות</translation>
    </message>
    <message>
        <source>Server is Started!</source>
        <translation>השרת הופעל!</translation>
    </message>
    <message>
        <source>Server is Stopped!</source>
        <translation>השרת נעצר!</translation>
    </message>
    <message>
        <source>Server Fails to Start!</source>
        <translation>הפעלת השרת נכשלה!</translation>
    </message>
    <message>
        <source>Server is Still Running!</source>
        <translation>השרת עדיין פועל!</translation>
    </message>
</context>
</TS>
