<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TaroApp</name>
    <message>
        <source>Plume Server</source>
        <translation>Plume Server</translation>
    </message>
    <message>
        <source>Plume Server (Started)</source>
        <translation>Plume Server (已启动)</translation>
    </message>
    <message>
        <source>Plume Server (Stopped)</source>
        <translation>Plume Server (已停止)</translation>
    </message>
    <message>
        <source>Plume Server (Not Running)</source>
        <translation>Plume Server (未运行)</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隐藏</translation>
    </message>
    <message>
        <source>Start Server</source>
        <translation>启动服务器</translation>
    </message>
    <message>
        <source>Stop Server</source>
        <translation>停止服务器</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>服务器</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Accounts</source>
        <translation>帐户</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>日志</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>Server is Started!</source>
        <translation>服务器已启动!</translation>
    </message>
    <message>
        <source>Server is Stopped!</source>
        <translation>服务器已停止!</translation>
    </message>
    <message>
        <source>Server Fails to Start!</source>
        <translation>服务器启动失败!</translation>
    </message>
    <message>
        <source>Server is Still Running!</source>
        <translation>服务器仍在运行!</translation>
    </message>
</context>
</TS>
